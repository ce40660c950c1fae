#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error.hpp"
#include "platform/net.hpp"

namespace zol::platform {
namespace {

// Linux reports a vanished peer through SIGPIPE unless each send says not to;
// the BSDs and macOS have a socket option for it instead.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == SocketAddress::Family::V4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    std::memcpy(&sin.sin_addr, a.bytes.data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a.port);
  std::memcpy(&sin6.sin6_addr, a.bytes.data(), 16);
  return sizeof sin6;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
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

std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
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
