#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/net_os.hpp"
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

// The error of a call that failed, with the two that callers act on as such.
std::error_code call_error() {
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return net_os::would_block();
  if (error == WSAEINTR) return net_os::interrupted();
  return os_error(error);
}

SOCKET new_socket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// For reads, WSAPoll rather than select: select's sets hold 64 sockets in
// mingw-w64, and an inbox may wait on more. WSAPoll reports resets and
// hang-ups of reads as they come.
std::expected<std::size_t, std::error_code> poll_reads(std::span<net_os::PollEntry> entries, int timeout_ms) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size());
  for (const net_os::PollEntry& e : entries) fds.push_back({as_socket(e.socket), POLLRDNORM, 0});
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (ready == SOCKET_ERROR) return std::unexpected(call_error());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fds[i].revents != 0) entries[i].ready = entries[i].wanted;
  }
  return static_cast<std::size_t>(ready);
}

// For writes and connects, select: WSAPoll before Windows 10 2004 (and
// Server 2019) never reports a refused connect, which would then cost the
// whole wait. A failed connect shows in the exception set, a made one in the
// write set. These waits are for one socket, well within select's sets.
std::expected<std::size_t, std::error_code> select_writes(std::span<net_os::PollEntry> entries, int timeout_ms) {
  if (entries.size() > FD_SETSIZE) return std::unexpected(os_error(WSAEINVAL));
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  bool reads = false;
  bool connects = false;
  for (const net_os::PollEntry& e : entries) {
    const SOCKET s = as_socket(e.socket);
    if (e.wanted & net_os::want_read) {
      FD_SET(s, &readable);
      reads = true;
    }
    if (e.wanted & (net_os::want_write | net_os::want_connect)) FD_SET(s, &writable);
    if (e.wanted & net_os::want_connect) {
      FD_SET(s, &failed);
      connects = true;
    }
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready =
      ::select(0, reads ? &readable : nullptr, &writable, connects ? &failed : nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (ready == SOCKET_ERROR) return std::unexpected(call_error());
  std::size_t count = 0;
  for (net_os::PollEntry& e : entries) {
    const SOCKET s = as_socket(e.socket);
    if (reads && FD_ISSET(s, &readable)) e.ready |= net_os::want_read;
    if (FD_ISSET(s, &writable)) e.ready |= e.wanted & (net_os::want_write | net_os::want_connect);
    if (connects && FD_ISSET(s, &failed)) e.ready |= net_os::want_connect;
    if (e.ready != 0) ++count;
  }
  return count;
}

}  // namespace

namespace net_os {

// Windows reports a reset in the read set only.
const Ways ways{.bad_socket_error = WSAENOTSOCK, .timed_out_error = WSAETIMEDOUT, .resets_show_as_readable = true};

std::expected<std::size_t, std::error_code> poll(std::span<PollEntry> entries, int timeout_ms) {
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  for (PollEntry& e : entries) e.ready = 0;
  // WSAPoll refuses an empty set; waiting on nothing is a plain sleep.
  if (entries.empty()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const bool writes = std::any_of(entries.begin(), entries.end(),
                                  [](const PollEntry& e) { return (e.wanted & (want_write | want_connect)) != 0; });
  return writes ? select_writes(entries, timeout_ms) : poll_reads(entries, timeout_ms);
}

// Non-blocking sends, never a blocking one: Wine 8 does not wake a blocking
// send when the peer resets.
std::expected<std::size_t, std::error_code> send_some(Socket s, std::span<const std::string_view> pieces) {
  // Beyond a few pieces, or the ULONG a buffer's length holds, the caller
  // sends again with the rest.
  std::array<WSABUF, 16> buffers{};
  DWORD count = 0;
  for (const std::string_view piece : pieces) {
    if (count == buffers.size()) break;
    if (piece.empty()) continue;
    buffers[count++] = {static_cast<ULONG>(std::min<std::size_t>(piece.size(), INT_MAX)),
                        const_cast<char*>(piece.data())};
    if (piece.size() > INT_MAX) break;
  }
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(as_socket(s), buffers.data(), count, &sent, 0, nullptr, nullptr) == 0) return std::size_t{sent};
    if (const auto error = call_error(); error != interrupted()) return std::unexpected(error);
  }
}

std::expected<std::size_t, std::error_code> receive_some(Socket s, std::span<char> buffer) {
  const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int n = ::recv(as_socket(s), buffer.data(), chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (const auto error = call_error(); error != interrupted()) return std::unexpected(error);
  }
}

std::expected<void, std::error_code> accept_one(Socket listener, Socket& client) {
  for (;;) {
    const SOCKET taken = ::accept(as_socket(listener), nullptr, nullptr);
    if (taken != INVALID_SOCKET) {
      client = static_cast<Socket>(taken);
      // Documented to inherit the listener's modes, but said outright it
      // cannot be wrong.
      if (!set_nonblocking(taken)) return std::unexpected(last_socket_error());
      // The listener's no-inherit flag is not documented to carry over. A
      // layered provider's socket may be no kernel handle, so a refusal here
      // is no reason to drop the connection.
      (void)::SetHandleInformation(reinterpret_cast<HANDLE>(taken), HANDLE_FLAG_INHERIT, 0);
      return {};
    }
    // A connection reset while it waited in the queue is no error of the
    // listener's (Windows says WSAECONNRESET there): take the next one.
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED) continue;
    return std::unexpected(error == WSAEWOULDBLOCK ? would_block() : os_error(error));
  }
}

std::expected<bool, std::error_code> start_connect(const SocketAddress& address, Socket& s) {
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_storage storage;
  const int length = to_sockaddr<int>(address, storage);
  const SOCKET made = new_socket(storage.ss_family);
  if (made == INVALID_SOCKET) return std::unexpected(last_socket_error());
  s = static_cast<Socket>(made);
  if (!set_nonblocking(made)) return std::unexpected(last_socket_error());
  if (::connect(made, reinterpret_cast<const sockaddr*>(&storage), length) != SOCKET_ERROR) return false;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());
  return true;
}

std::expected<void, std::error_code> connect_result(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(as_socket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == SOCKET_ERROR) {
    return std::unexpected(last_socket_error());
  }
  if (err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::error_code> shutdown_write(Socket s) {
  if (::shutdown(as_socket(s), SD_SEND) != 0) return std::unexpected(last_socket_error());
  return {};
}

void reset_on_close(Socket s, bool on) noexcept {
  const ::linger linger{static_cast<u_short>(on ? 1 : 0), 0};
  (void)::setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger);
}

std::expected<void, std::error_code> stream_pair(Socket& a, Socket& b) {
  // A loopback connection through a listener of its own, which takes only
  // the connection whose far end is ours: any other process may connect to
  // the port while it is open.
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof where;
  const SOCKET listener = new_socket(AF_INET);
  if (listener == INVALID_SOCKET) return std::unexpected(last_socket_error());
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{listener};
  const BOOL yes = TRUE;
  if (::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&where), length) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    return std::unexpected(last_socket_error());
  }
  const SOCKET out = new_socket(AF_INET);
  if (out == INVALID_SOCKET) return std::unexpected(last_socket_error());
  b = static_cast<Socket>(out);
  if (::connect(out, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    return std::unexpected(last_socket_error());
  }
  sockaddr_in mine{};
  int mine_length = sizeof mine;
  if (::getsockname(out, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0) {
    return std::unexpected(last_socket_error());
  }
  for (;;) {
    sockaddr_in peer{};
    int peer_length = sizeof peer;
    const SOCKET in = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (in == INVALID_SOCKET) return std::unexpected(last_socket_error());
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      a = static_cast<Socket>(in);
      break;
    }
    ::closesocket(in);
  }
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(as_socket(a)), HANDLE_FLAG_INHERIT, 0);
  if (!set_nonblocking(as_socket(a)) || !set_nonblocking(out)) return std::unexpected(last_socket_error());
  return {};
}

std::expected<SocketAddress, std::error_code> socket_address(Socket s, bool peer) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  auto* where = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(as_socket(s), where, &length) : ::getsockname(as_socket(s), where, &length)) != 0)
    return std::unexpected(last_socket_error());
  return from_sockaddr(storage);
}

void close_socket(Socket s) noexcept { ::closesocket(as_socket(s)); }

void reset_socket(Socket s) noexcept {
  // A linger of zero makes closesocket abort the connection with RST.
  const ::linger hard{1, 0};
  (void)::setsockopt(as_socket(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  ::closesocket(as_socket(s));
}

}  // namespace net_os

std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  if (!is_loopback(address)) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  if (const int rc = winsock_ready(); rc != 0) return std::unexpected(os_error(rc));
  sockaddr_storage storage;
  int length = to_sockaddr<int>(address, storage);
  const SOCKET s = new_socket(storage.ss_family);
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

}  // namespace zol::platform
