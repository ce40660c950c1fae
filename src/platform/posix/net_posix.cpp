#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/sockaddr.hpp"

namespace zol::platform {
namespace {

// Linux reports a vanished peer through SIGPIPE unless each send says not to;
// the BSDs and macOS have a socket option for it instead.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Milliseconds left until the deadline, as poll takes them (never below 0).
int poll_wait(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  // A wait far beyond any real one must not overflow the clock.
  const auto cap = std::chrono::hours(24 * 365);
  return now + std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), cap);
}

// Waits for one descriptor; false when the deadline passed (none: no deadline).
std::expected<bool, std::error_code> wait_for(int fd, short events,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, deadline ? poll_wait(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

}  // namespace

void TcpStream::close() noexcept {
  // Don't retry close on EINTR: the descriptor is gone either way on Linux.
  if (socket_ != invalid) ::close(static_cast<int>(socket_));
  socket_ = invalid;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  if (socket_ == invalid) return std::unexpected(os_error(EBADF));
  const int fd = static_cast<int>(socket_);
  // The socket stays non-blocking after connect, so that a peer that stops
  // reading costs at most the write time-out, counted from the last progress.
  auto deadline = std::chrono::steady_clock::time_point::max();
  const auto restart_clock = [&] {
    if (write_timeout_) deadline = std::chrono::steady_clock::now() + *write_timeout_;
  };
  restart_clock();
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), send_flags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      restart_clock();
      continue;
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    int wait_ms = -1;
    if (write_timeout_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(ETIMEDOUT));
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    // An error or a hang-up wakes the poll too; the next send reports it.
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (socket_ == invalid) return std::unexpected(os_error(EBADF));
  // recv of nothing returns 0, which would read as the peer's end.
  if (buffer.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = static_cast<int>(socket_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (read_timeout_) deadline = deadline_after(*read_timeout_);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    // An error or hang-up wakes the poll too; the next recv reports it.
    const auto ready = wait_for(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

void TcpListener::close() noexcept {
  if (socket_ != invalid) ::close(static_cast<int>(socket_));
  socket_ = invalid;
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  if (!is_loopback(address)) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  sockaddr_storage storage;
  socklen_t length = to_sockaddr<socklen_t>(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_os_error());
  TcpListener listener;
  listener.socket_ = fd;
  const int one = 1;
  // Lets a restarted owl take its port back while old connections linger in
  // TIME_WAIT; on POSIX it never lets two listeners share a port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(last_os_error());
  if (address.family == SocketAddress::Family::V6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  if (!set_nonblocking(fd)) return std::unexpected(last_os_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return std::unexpected(last_os_error());
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(last_os_error());
  length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(last_os_error());
  listener.local_ = from_sockaddr(storage);
  return listener;
}

std::expected<TcpStream, std::error_code> TcpListener::accept(std::chrono::milliseconds timeout) {
  if (socket_ == invalid) return std::unexpected(os_error(EBADF));
  const int fd = static_cast<int>(socket_);
  const auto deadline = deadline_after(timeout);
  for (;;) {
#ifdef SOCK_NONBLOCK
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int client = ::accept(fd, nullptr, nullptr);
#endif
    if (client >= 0) {
      TcpStream stream(client);
#ifndef SOCK_NONBLOCK
      if (::fcntl(client, F_SETFD, FD_CLOEXEC) != 0 || !set_nonblocking(client)) {
        return std::unexpected(last_os_error());
      }
#endif
#ifdef SO_NOSIGPIPE
      const int one = 1;
      (void)::setsockopt(client, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
      return stream;
    }
    // A connection that was reset while it waited in the queue is no error
    // of the listener's: take the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    const auto ready = wait_for(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<Readiness, std::error_code> wait_readable(const TcpListener* listener,
                                                        std::span<const TcpStream* const> streams,
                                                        std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;  // the stream of each entry after the listener's
  const bool with_listener = listener != nullptr && *listener;
  if (with_listener) fds.push_back({static_cast<int>(listener->socket_), POLLIN, 0});
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr || !*streams[i]) continue;
    fds.push_back({static_cast<int>(streams[i]->socket_), POLLIN, 0});
    index.push_back(i);
  }
  const auto deadline = deadline_after(timeout);
  Readiness result;
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), poll_wait(deadline));
    if (ready == 0) return result;
    if (ready > 0) break;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  const std::size_t first = with_listener ? 1 : 0;
  if (with_listener) result.listener = fds[0].revents != 0;
  for (std::size_t k = first; k < fds.size(); ++k) {
    if (fds[k].revents != 0) result.streams.push_back(index[k - first]);
  }
  return result;
}

std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr<socklen_t>(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_os_error());
  TcpStream stream(fd);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (!set_nonblocking(fd)) return std::unexpected(last_os_error());

  // EINTR leaves the connect going on in the background, just like EINPROGRESS.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_os_error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(ETIMEDOUT));
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(last_os_error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_os_error());
    if (err != 0) return std::unexpected(os_error(err));
  }
  return stream;
}

}  // namespace zol::platform
