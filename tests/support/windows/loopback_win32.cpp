/*
 * Plays the other end of a TCP connection on the loopback address, so that a test can meet a peer
 * that reads slowly, does not read, hangs up or resets. The constructor binds a port the system
 * picks and keeps its number; the other methods wait for connections on that one socket. Waits go
 * through wait_readable against a fixed deadline: a timeout comes back as false or none, while a
 * failed wait, accept or read throws through fail. A connection lives for one call, except the one
 * accept_and_hold keeps in held_.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/windows/win32.hpp"
#include "support/loopback.hpp"

namespace zol::test {
namespace {

// The default error is read at the moment of the call, so fail must directly follow the Winsock
// call that failed.
[[noreturn]] void fail(const char* what, std::error_code ec = platform::os_error(::WSAGetLastError())) {
  throw std::runtime_error(std::string("loopback peer: ") + what + ": " + ec.message());
}

void winsock_ready() {
  // The static makes startup run once, even with several threads, and keeps a failure for later
  // calls. WSAStartup returns its error code directly, so WSAGetLastError is not asked.
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) fail("WSAStartup", platform::os_error(result));
}

bool wait_readable(SOCKET s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up turns 0.4 ms left into 1, not 0, which would report the timeout early. Past the
    // deadline the wait is 0, since WSAPoll takes a negative one as endless; a socket that is
    // already readable still counts.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD pfd{s, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&pfd, 1, left.count() > 0 ? static_cast<INT>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (::WSAGetLastError() != WSAEINTR) fail("WSAPoll");
  }
}

class Socket {
 public:
  explicit Socket(SOCKET s) noexcept : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const noexcept { return s_; }

 private:
  SOCKET s_;
};

SOCKET as_socket(std::intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

LoopbackPeer::LoopbackPeer(Loopback family, int backlog) : family_(family) {
  winsock_ready();
  const SOCKET s = ::WSASocketW(family == Loopback::V4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) fail("socket");
  socket_ = static_cast<std::intptr_t>(s);
  const auto bail = [this](const char* what) {
    // The code is saved first because closing the socket can overwrite it. The close is needed
    // here, as a constructor that throws gets no destructor call.
    const auto ec = platform::os_error(::WSAGetLastError());
    close();
    fail(what, ec);
  };
  // Zeroed storage leaves the port at 0, which asks bind for a free one; getsockname below tells
  // which it was.
  sockaddr_storage storage{};
  int length = 0;
  if (family == Loopback::V4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    length = sizeof sin;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    length = sizeof sin6;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) bail("bind");
  if (backlog != NOT_LISTENING && ::listen(s, backlog) != 0) bail("listen");
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) bail("getsockname");
  // The port sits at the same offset in both address kinds.
  u_short port = 0;
  std::memcpy(&port, reinterpret_cast<const unsigned char*>(&storage) + 2, sizeof port);
  port_ = ::ntohs(port);
}

// The source is left with -1 for both sockets, so its destructor closes nothing.
LoopbackPeer::LoopbackPeer(LoopbackPeer&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      held_(std::exchange(other.held_, -1)),
      port_(other.port_),
      family_(other.family_) {}

LoopbackPeer::~LoopbackPeer() { close(); }

void LoopbackPeer::close() noexcept {
  if (held_ != -1) ::closesocket(as_socket(held_));
  held_ = -1;
  if (socket_ != -1) ::closesocket(as_socket(socket_));
  socket_ = -1;
}

std::optional<std::string> LoopbackPeer::receive_one(std::chrono::milliseconds timeout) {
  return receive_slowly(65536, std::chrono::milliseconds(0), timeout);
}

std::optional<std::string> LoopbackPeer::receive_slowly(std::size_t chunk, std::chrono::milliseconds pause,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_readable(as_socket(socket_), deadline)) return std::nullopt;
  Socket conn(::accept(as_socket(socket_), nullptr, nullptr));
  if (conn.get() == INVALID_SOCKET) fail("accept");
  std::string received;
  std::vector<char> buf(chunk);
  for (;;) {
    // A read may come short: with a chunk of 1000, a recv of 600 is followed by one for at most
    // 400, and the pause comes after that. Bytes are appended at once, so buf is refilled from its
    // start.
    std::size_t taken = 0;
    while (taken < chunk) {
      if (!wait_readable(conn.get(), deadline)) return std::nullopt;
      const int want = static_cast<int>(std::min<std::size_t>(chunk - taken, 1 << 30));
      const int n = ::recv(conn.get(), buf.data(), want, 0);
      // The sender's orderly end is the one way to a result; when time runs out, what was read is
      // dropped.
      if (n == 0) return received;
      if (n == SOCKET_ERROR) fail("recv");
      received.append(buf.data(), static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(pause);
  }
}

bool LoopbackPeer::accept_and_hold(std::chrono::milliseconds timeout) {
  if (!wait_readable(as_socket(socket_), std::chrono::steady_clock::now() + timeout)) return false;
  const SOCKET conn = ::accept(as_socket(socket_), nullptr, nullptr);
  if (conn == INVALID_SOCKET) fail("accept");
  // At most one connection is held, so a new one closes the one before.
  if (held_ != -1) ::closesocket(as_socket(held_));
  held_ = static_cast<std::intptr_t>(conn);
  return true;
}

bool LoopbackPeer::accept_and_close(std::chrono::milliseconds timeout, Close how) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_readable(as_socket(socket_), deadline)) return false;
  Socket conn(::accept(as_socket(socket_), nullptr, nullptr));
  if (conn.get() == INVALID_SOCKET) fail("accept");
  // The data is left unread. conn closes on every return, and after a timeout here it does so
  // without the zero linger.
  if (how == Close::ResetWhenDataArrives && !wait_readable(conn.get(), deadline)) return false;
  if (how != Close::Graceful) {
    // A zero linger time makes closesocket send a reset instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  }
  return true;
}

bool LoopbackPeer::connection_pending(std::chrono::milliseconds timeout) {
  // Nothing is accepted, so the connection stays queued for a later call.
  return wait_readable(as_socket(socket_), std::chrono::steady_clock::now() + timeout);
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function; the one in Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zol::test
