/*
 * Runs the test TCP peers on POSIX sockets. The constructor binds a loopback port, and each later
 * call waits on that listening socket before it accepts, so it does not block in accept when
 * nobody connects. A time-out comes back as false or none, while a failing system call throws
 * std::runtime_error. The object owns the listener and at most one held connection; other accepted
 * connections live in an Fd and end with the call.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "support/loopback.hpp"

namespace zol::test {
namespace {

// The default argument is evaluated at the call, so errno must still be that of the failed system
// call.
[[noreturn]] void fail(const char* what, std::error_code ec = platform::last_os_error()) {
  throw std::runtime_error(std::string("loopback peer: ") + what + ": " + ec.message());
}

// Waits for the socket to become readable; false when the time runs out.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of timing out early. A deadline already
    // past gives 0, a poll that only looks.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    // After a signal the loop works out the time left afresh, so interruptions do not extend the
    // wait.
    if (errno != EINTR) fail("poll");
  }
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

LoopbackPeer::LoopbackPeer(Loopback family, int backlog) : family_(family) {
  const int fd = ::socket(family == Loopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  socket_ = fd;
  // A constructor that throws gets no destructor call, so the socket is closed here. The error
  // code is read first, as close may overwrite errno.
  const auto bail = [this](const char* what) {
    const auto ec = platform::last_os_error();
    close();
    fail(what, ec);
  };
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == Loopback::V4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof sin;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    length = sizeof sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    bail("bind");
  }
  // A backlog of 0 still listens; only NOT_LISTENING skips the call.
  if (backlog != NOT_LISTENING && ::listen(fd, backlog) != 0) {
    bail("listen");
  }
  // The zeroed storage asked bind for port 0, meaning any free one, so the number has to be read
  // back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    bail("getsockname");
  }
  port_ = ntohs(family == Loopback::V4 ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

// The source is left with -1 in both descriptors, so its destructor closes nothing.
LoopbackPeer::LoopbackPeer(LoopbackPeer&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      held_(std::exchange(other.held_, -1)),
      port_(other.port_),
      family_(other.family_) {}

LoopbackPeer::~LoopbackPeer() { close(); }

void LoopbackPeer::close() noexcept {
  if (held_ >= 0) ::close(static_cast<int>(held_));
  held_ = -1;
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
  socket_ = -1;
}

std::optional<std::string> LoopbackPeer::receive_one(std::chrono::milliseconds timeout) {
  return receive_slowly(65536, std::chrono::milliseconds(0), timeout);
}

std::optional<std::string> LoopbackPeer::receive_slowly(std::size_t chunk, std::chrono::milliseconds pause,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_readable(static_cast<int>(socket_), deadline)) return std::nullopt;
  Fd conn(::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.get() < 0) fail("accept");
  std::string received;
  std::vector<char> buf(chunk);
  for (;;) {
    std::size_t taken = 0;
    // Each round takes at most chunk bytes, in as many reads as that needs. With chunk 4, ten
    // bytes go as 4, pause, 4, pause, 2. The end of the stream returns what came; a time-out drops
    // it.
    while (taken < chunk) {
      if (!wait_readable(conn.get(), deadline)) return std::nullopt;
      const ssize_t n = ::recv(conn.get(), buf.data(), chunk - taken, 0);
      if (n == 0) return received;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("recv");
      }
      received.append(buf.data(), static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(pause);
  }
}

bool LoopbackPeer::accept_and_hold(std::chrono::milliseconds timeout) {
  if (!wait_readable(static_cast<int>(socket_), std::chrono::steady_clock::now() + timeout)) return false;
  const int conn = ::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) fail("accept");
  // The earlier connection ends only once its successor has been accepted.
  if (held_ >= 0) ::close(static_cast<int>(held_));
  held_ = conn;
  return true;
}

bool LoopbackPeer::accept_and_close(std::chrono::milliseconds timeout, Close how) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_readable(static_cast<int>(socket_), deadline)) return false;
  Fd conn(::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC));
  if (conn.get() < 0) fail("accept");
  if (how == Close::ResetWhenDataArrives && !wait_readable(conn.get(), deadline)) return false;
  if (how != Close::Graceful) {
    // A zero linger time makes close send a reset instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  return true;
}

// Only polls: the connection stays queued for a later accept.
bool LoopbackPeer::connection_pending(std::chrono::milliseconds timeout) {
  return wait_readable(static_cast<int>(socket_), std::chrono::steady_clock::now() + timeout);
}

bool running_under_wine() { return false; }

}  // namespace zol::test
