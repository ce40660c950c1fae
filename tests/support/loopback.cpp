#include "support/loopback.hpp"

#include <chrono>

#include "platform/process.hpp"
#include "platform/socket_owner.hpp"

namespace zol::test {

std::string LoopbackPeer::address() const {
  return (family_ == Loopback::V4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port_);
}

std::optional<std::string> owner_check_unavailable() {
  auto listener = platform::TcpListener::bind(*platform::parse_socket_address("127.0.0.1:0"));
  if (!listener) return std::nullopt;  // the test itself fails on it, with its own words
  const auto held = platform::listener_held_by(listener->local_address(), platform::current_process_id());
  if (held || !running_under_wine()) return std::nullopt;
  return "Wine's GetExtendedTcpTable lists every listener with owning process 0, so a sender cannot tell "
         "another living process's listener from the owl's";
}

std::optional<SilentAddress> make_silent_address() {
  using namespace std::chrono_literals;
  std::optional<SilentAddress> silent(std::in_place);
  const auto target = platform::parse_socket_address(silent->listener.address());
  if (!target) return std::nullopt;
  // With backlog 0 the queue fills after one or two handshakes; the first
  // connect that then neither succeeds nor is refused proves the drop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = platform::connect(*target, 300ms);
    if (stream) {
      silent->queued.push_back(std::move(*stream));
      continue;
    }
    if (std::chrono::steady_clock::now() - start >= 250ms) return silent;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zol::test
