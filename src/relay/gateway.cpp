#include "relay/gateway.hpp"

#include <algorithm>
#include <chrono>
#include <zol/protocol.hpp>

#include "platform/net.hpp"

namespace zol::relay {

namespace {
constexpr auto LOOK_EVERY = std::chrono::milliseconds(250);
}

std::expected<std::unique_ptr<Gateway>, std::string> Gateway::open(std::string owl, Sink sink) {
  const auto any_port = platform::parse_socket_address("127.0.0.1:0");
  if (!any_port) return std::unexpected("no loopback address");
  auto listener = platform::TcpListener::bind(*any_port);
  if (!listener) return std::unexpected("listen for " + owl + ": " + listener.error().message());
  auto wake = platform::stream_pair();
  if (!wake) return std::unexpected("make a wake-up for " + owl + ": " + wake.error().message());
  wake->first.set_read_timeout(std::chrono::milliseconds(0));
  wake->second.set_write_timeout(std::chrono::milliseconds(0));
  std::unique_ptr<Gateway> gateway(new Gateway(std::move(owl), std::move(sink), std::move(*listener),
                                               std::move(wake->first), std::move(wake->second)));
  Gateway* serving = gateway.get();
  gateway->thread_ = std::thread([serving] { serving->serve(); });
  return gateway;
}

Gateway::Gateway(std::string owl, Sink sink, platform::TcpListener listener, platform::TcpStream wake_in,
                 platform::TcpStream wake_out)
    : owl_(std::move(owl)),
      sink_(std::move(sink)),
      address_(platform::format_socket_address(listener.local_address())),
      server_(std::move(listener), std::move(wake_in), address_,
              {.read_timeout = inbox::READ_TIMEOUT,
               .max_frame_bytes = protocol::MAX_FRAME_BYTES,
               .budget = 4 * protocol::MAX_FRAME_BYTES}),
      wake_out_(std::move(wake_out)) {}

Gateway::~Gateway() {
  stopping_.store(true);
  (void)wake_out_.write_all("x");
  if (thread_.joinable()) thread_.join();
}

void Gateway::serve() {
  while (!stopping_.load()) {
    const auto now = inbox::Clock::now();
    server_.tend(now, inbox::Clock::time_point::max());
    if (!server_.ready().empty()) {
      // All or none: a sender reset queues its message here, and the
      // relay forwards it from the spool under the same id, stored once.
      // A sender that did not hear the greeting in time sent no id and may
      // queue the message under its own: published under another, it would
      // come out twice, so such a batch is reset too.
      const auto without_id = [](const Message& m) { return m.message_id.empty(); };
      if (!std::ranges::any_of(server_.ready(), without_id) && sink_(server_.ready())) {
        (void)server_.acknowledge_ready();
      } else {
        (void)server_.reset_ready();
      }
    }
    const auto wait_until = std::min(now + LOOK_EVERY, server_.first_answer_by());
    if (!server_.serve(now, wait_until)) break;
  }
  // Whatever is half read is reset: its sender queues it here.
  server_.abandon();
}

}  // namespace zol::relay
