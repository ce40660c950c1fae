#pragma once
// TCP peers for network tests. They bind only 127.0.0.1 or ::1, and every
// wait has a deadline, so a test that goes wrong fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"

namespace zol::test {

enum class Loopback { V4, V6 };

// A socket bound to a loopback address on a port the OS chose.
class LoopbackPeer {
 public:
  static constexpr int NOT_LISTENING = -1;

  // With NOT_LISTENING the port stays bound (so nobody else takes it) but
  // refuses every connection.
  explicit LoopbackPeer(Loopback family = Loopback::V4, int backlog = 8);
  LoopbackPeer(LoopbackPeer&& other) noexcept;
  LoopbackPeer& operator=(LoopbackPeer&&) = delete;
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer();

  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  // Accepts one connection and reads until the other side ends it. None
  // when no connection comes, or it does not end, within the time-out.
  std::optional<std::string> receive_one(std::chrono::milliseconds timeout);
  // The same, reading at most `chunk` bytes and then pausing, each time: a
  // slow but steady reader.
  std::optional<std::string> receive_slowly(std::size_t chunk, std::chrono::milliseconds pause,
                                            std::chrono::milliseconds timeout);

  // Accepts one connection and keeps it open, never reading, until the
  // peer goes (or accepts the next one).
  bool accept_and_hold(std::chrono::milliseconds timeout);

  // Reset: at once. ResetWhenDataArrives: once the first bytes are there,
  // so that the other side's connect has surely completed.
  enum class Close { Graceful, Reset, ResetWhenDataArrives };
  // Accepts one connection and closes it, reading nothing.
  bool accept_and_close(std::chrono::milliseconds timeout, Close how = Close::Graceful);

  // Whether a connection waits to be accepted within the time-out.
  bool connection_pending(std::chrono::milliseconds timeout);

 private:
  void close() noexcept;

  std::intptr_t socket_ = -1;
  std::intptr_t held_ = -1;
  std::uint16_t port_ = 0;
  Loopback family_;
};

// True inside Wine, whose sockets differ from Windows' in places that some
// tests must step around.
bool running_under_wine();

// Why a sender cannot tell another living process's listener from the owl's
// here, as a skip's reason: Wine's table of listeners (GetExtendedTcpTable)
// names no owning process. None where the OS tells who holds a listener of
// this process's own.
std::optional<std::string> owner_check_unavailable();

// A loopback address that takes no connection: a listener that never
// accepts, whose queue is full, so that the OS drops further connection
// requests and a connect can only time out. None where the OS refuses such
// connects instead of dropping them.
struct SilentAddress {
  LoopbackPeer listener{Loopback::V4, 0};
  std::vector<platform::TcpStream> queued;
};
std::optional<SilentAddress> make_silent_address();

}  // namespace zol::test
