// Owl post delivery: live over TCP when the owl answers, else its spool.
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/protocol_stream.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace zol::post {

std::expected<Delivery, Error> deliver(std::string_view recipient, std::string_view sender, std::string_view body) {
  const std::filesystem::path owlery = home::owlery_dir();
  // Address and pid from one read: the clean-up below must judge the very
  // registration whose address failed.
  if (const auto registration = registry::agent_registration(recipient, owlery)) {
    // An address that is not an IP socket address is no reason to doubt the
    // registration: only a failed connect leads to the process check.
    if (const auto address = platform::parse_socket_address(registration->address)) {
      if (auto stream = platform::connect(*address, CONNECT_TIMEOUT)) {
        // A peer that holds the connection without reading must not hold
        // the sender too.
        stream->set_write_timeout(CONNECT_TIMEOUT);
        const auto written = protocol::write_message(*stream, sender, body);
        stream->close();
        if (written) return Delivery::Live;
      } else if (registration->pid && !is_process_alive(*registration->pid)) {
        // Only a tidy-up: the message is queued below whether it worked or not.
        (void)registry::delete_agent_if(recipient, registration->address, *registration->pid, owlery);
      }
    }
  }
  if (auto queued = spool::enqueue(recipient, sender, body); !queued) return std::unexpected(std::move(queued.error()));
  return Delivery::Queued;
}

void send(std::string_view recipient, std::string_view sender, std::string_view body) {
  // Fire and forget by definition; deliver is the call that reports.
  (void)deliver(recipient, sender, body);
}

bool is_process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace zol::post
