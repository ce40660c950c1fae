#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/windows/win32.hpp"
// After the socket headers it builds on.
#include "platform/sockaddr.hpp"

namespace zol::platform {
namespace {

SOCKET as_socket(std::intptr_t s) { return static_cast<SOCKET>(s); }

// Winsock needs WSAStartup before the first socket; it is never undone, as
// the process may hold sockets until it ends.
int winsock_ready() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

bool set_nonblocking(SOCKET s) {
  u_long mode = 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

std::error_code last_socket_error() { return os_error(::WSAGetLastError()); }

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  // A wait far beyond any real one must not overflow the clock.
  const auto cap = std::chrono::hours(24 * 365);
  return std::chrono::steady_clock::now() +
         std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), cap);
}

// Milliseconds left until the deadline, as WSAPoll takes them (never below 0).
INT poll_wait(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// WSAPoll rather than select: select's sets hold 64 sockets in mingw-w64,
// and an inbox may wait on more. For reads WSAPoll reports resets and
// hang-ups as they come; only its refused connects are unreliable, which
// connect steps around with select.
std::expected<bool, std::error_code> wait_for_read(SOCKET s,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    WSAPOLLFD pfd{s, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&pfd, 1, deadline ? poll_wait(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (::WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error());
  }
}

}  // namespace

void TcpStream::close() noexcept {
  if (socket_ != invalid) ::closesocket(as_socket(socket_));
  socket_ = invalid;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  if (socket_ == invalid) return std::unexpected(os_error(WSAENOTSOCK));
  const SOCKET s = as_socket(socket_);
  // Non-blocking sends and select, never a blocking send: Wine 8 does not
  // wake a blocking send when the peer resets, and the write time-out counts
  // from the last byte taken.
  auto deadline = std::chrono::steady_clock::time_point::max();
  // Windows reports a reset in the read set only. A peer that sends data
  // would keep that set ready, so it is watched again only after progress.
  bool watch_reads = true;
  const auto progress = [&] {
    if (write_timeout_) deadline = std::chrono::steady_clock::now() + *write_timeout_;
    watch_reads = true;
  };
  progress();
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = ::send(s, bytes.data(), chunk, 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      progress();
      continue;
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return std::unexpected(os_error(error));
    timeval tv{};
    timeval* wait = nullptr;
    if (write_timeout_) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(WSAETIMEDOUT));
      const auto capped = std::min<std::chrono::microseconds::rep>(left.count(), 1'000'000'000);
      tv = timeval{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
      wait = &tv;
    }
    fd_set writable;
    fd_set readable;
    FD_ZERO(&writable);
    FD_ZERO(&readable);
    FD_SET(s, &writable);
    if (watch_reads) FD_SET(s, &readable);
    const int ready = ::select(0, watch_reads ? &readable : nullptr, &writable, nullptr, wait);
    if (ready == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error());
    if (ready > 0 && !FD_ISSET(s, &writable)) watch_reads = false;
  }
  return {};
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (socket_ == invalid) return std::unexpected(os_error(WSAENOTSOCK));
  // recv of nothing returns 0, which would read as the peer's end.
  if (buffer.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const SOCKET s = as_socket(socket_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (read_timeout_) deadline = deadline_after(*read_timeout_);
  const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int n = ::recv(s, buffer.data(), chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return std::unexpected(os_error(error));
    const auto ready = wait_for_read(s, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

void TcpListener::close() noexcept {
  if (socket_ != invalid) ::closesocket(as_socket(socket_));
  socket_ = invalid;
}

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  if (!is_loopback(address)) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_storage storage;
  int length = to_sockaddr<int>(address, storage);
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  TcpListener listener;
  listener.socket_ = static_cast<std::intptr_t>(s);
  // SO_REUSEADDR on Windows would let another program bind the same port
  // and steal connections; exclusive use forbids exactly that.
  const BOOL yes = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return std::unexpected(last_socket_error());
  }
  if (address.family == SocketAddress::Family::V6 &&
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return std::unexpected(last_socket_error());
  }
  if (!set_nonblocking(s)) return std::unexpected(last_socket_error());
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return std::unexpected(last_socket_error());
  if (::listen(s, SOMAXCONN) != 0) return std::unexpected(last_socket_error());
  length = sizeof storage;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_socket_error());
  }
  listener.local_ = from_sockaddr(storage);
  return listener;
}

std::expected<TcpStream, std::error_code> TcpListener::accept(std::chrono::milliseconds timeout) {
  if (socket_ == invalid) return std::unexpected(os_error(WSAENOTSOCK));
  const SOCKET s = as_socket(socket_);
  const auto deadline = deadline_after(timeout);
  for (;;) {
    const SOCKET client = ::accept(s, nullptr, nullptr);
    if (client != INVALID_SOCKET) {
      TcpStream stream(static_cast<std::intptr_t>(client));
      // Documented to inherit the listener's modes, but said outright it
      // cannot be wrong.
      if (!set_nonblocking(client)) return std::unexpected(last_socket_error());
      // The listener's no-inherit flag is not documented to carry over. A
      // layered provider's socket may be no kernel handle, so a refusal here
      // is no reason to drop the connection.
      (void)::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
      return stream;
    }
    // A connection reset while it waited in the queue is no error of the
    // listener's (Windows says WSAECONNRESET there): take the next one.
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED) continue;
    if (error != WSAEWOULDBLOCK) return std::unexpected(os_error(error));
    const auto ready = wait_for_read(s, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<Readiness, std::error_code> wait_readable(const TcpListener* listener,
                                                        std::span<const TcpStream* const> streams,
                                                        std::chrono::milliseconds timeout) {
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index;  // the stream of each entry after the listener's
  const bool with_listener = listener != nullptr && *listener;
  if (with_listener) fds.push_back({as_socket(listener->socket_), POLLRDNORM, 0});
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr || !*streams[i]) continue;
    fds.push_back({as_socket(streams[i]->socket_), POLLRDNORM, 0});
    index.push_back(i);
  }
  const auto deadline = deadline_after(timeout);
  Readiness result;
  // WSAPoll refuses an empty set; waiting on nothing is a plain sleep.
  if (fds.empty()) {
    ::Sleep(static_cast<DWORD>(poll_wait(deadline)));
    return result;
  }
  for (;;) {
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), poll_wait(deadline));
    if (ready == 0) return result;
    if (ready > 0) break;
    if (::WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error());
  }
  const std::size_t first = with_listener ? 1 : 0;
  if (with_listener) result.listener = fds[0].revents != 0;
  for (std::size_t k = first; k < fds.size(); ++k) {
    if (fds[k].revents != 0) result.streams.push_back(index[k - first]);
  }
  return result;
}

std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_storage storage;
  const int length = to_sockaddr<int>(address, storage);
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  TcpStream stream(static_cast<std::intptr_t>(s));
  if (!set_nonblocking(s)) return std::unexpected(last_socket_error());

  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) == SOCKET_ERROR) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());
    // select, not WSAPoll: WSAPoll before Windows 10 2004 (and Server 2019)
    // never reports a refused connect, which would then cost the whole wait.
    // A failed connect shows in the exception set, a made one in the write set.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(WSAETIMEDOUT));
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const auto capped = std::min<std::chrono::microseconds::rep>(left.count(), 1'000'000'000);
      timeval tv{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
      const int ready = ::select(0, nullptr, &writable, &failed, &tv);
      if (ready > 0) break;
      if (ready == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error());
    }
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == SOCKET_ERROR) {
      return std::unexpected(last_socket_error());
    }
    if (err != 0) return std::unexpected(os_error(err));
  }
  return stream;
}

}  // namespace zol::platform
