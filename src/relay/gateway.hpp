#pragma once
// Where the home's senders deliver to an owl that lives on another
// machine: a listener of the relay's own, registered for that owl, that
// reads frames as an inbox does and acknowledges each only once the
// cluster has stored it.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <zol/message.hpp>

#include "common/inbox_server.hpp"

namespace zol::relay {

class Gateway {
 public:
  // Given only frames that came with their ids. True once every message
  // is stored where it goes; false resets their senders, which queue them
  // in the owl's spool here.
  using Sink = std::function<bool(std::span<const Message>)>;

  static std::expected<std::unique_ptr<Gateway>, std::string> open(std::string owl, Sink sink);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const std::string& owl() const noexcept { return owl_; }
  // "127.0.0.1:PORT"
  const std::string& address() const noexcept { return address_; }

 private:
  Gateway(std::string owl, Sink sink, platform::TcpListener listener, platform::TcpStream wake_in,
          platform::TcpStream wake_out);
  void serve();

  std::string owl_;
  Sink sink_;
  std::string address_;
  inbox::FrameServer server_;
  platform::TcpStream wake_out_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zol::relay
