#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/windows/win32.hpp"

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

int to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == SocketAddress::Family::V4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = ::htons(a.port);
    std::memcpy(&sin.sin_addr, a.bytes.data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = ::htons(a.port);
  std::memcpy(&sin6.sin6_addr, a.bytes.data(), 16);
  return sizeof sin6;
}

bool set_nonblocking(SOCKET s) {
  u_long mode = 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

std::error_code last_socket_error() { return os_error(::WSAGetLastError()); }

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

std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_storage storage;
  const int length = to_sockaddr(address, storage);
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
