// Owl post delivery: live over TCP when the owl answers, else its spool.

#include "common/owlery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace zol::spool {

void send(std::string_view recipient, std::string_view sender, std::string_view body) {
  const std::filesystem::path owlery = owlery::owlery_dir();
  if (const auto address_text = registry::agent_address(recipient, owlery)) {
    // An address that is not an IP socket address is no reason to doubt the
    // registration: only a failed connect leads to the process check.
    if (const auto address = platform::parse_socket_address(*address_text)) {
      if (auto stream = platform::connect(*address, CONNECT_TIMEOUT)) {
        const auto written = protocol::write_message(*stream, sender, body);
        stream->close();
        if (written) return;
      } else if (const auto pid = registry::agent_pid(recipient, owlery); pid && !is_process_alive(*pid)) {
        (void)registry::delete_agent(recipient, owlery);
      }
    }
  }
  (void)enqueue(recipient, sender, body);
}

bool is_process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace zol::spool
