/*
 * Wraps POSIX TCP calls so that results come back as std::expected, with the out-parameters
 * carrying new descriptors. Sockets made here are nonblocking: a call that can't go on reports
 * would_block(), and the caller waits in poll and tries again. An outgoing connection goes through
 * start_connect, a poll for want_connect, then connect_result; an incoming one through
 * TcpListener::bind, a poll for reading, then accept_one. Closing is a separate step, either
 * ordinary or with a reset.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/net_os.hpp"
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

// Reads the present flags first, since F_SETFL replaces the whole set: setting O_NONBLOCK alone
// would drop the others. On failure errno is still that of fcntl, which callers turn into their
// error.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The option belongs to the descriptor, so each place that makes or accepts a connection calls
// this once. Where SO_NOSIGPIPE doesn't exist it does nothing and send_flags does the work.
void no_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// POSIX lets the two codes differ, though on Linux they are the same number; both mean that the
// socket would have blocked.
bool must_wait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

namespace net_os {

// Fills `ready` in each entry and returns how many entries had an event; 0 means that the time ran
// out. A signal comes back as interrupted() instead of a retry here, because a retry would start
// the full timeout again.
std::expected<std::size_t, std::error_code> poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (PollEntry& e : entries) {
    e.ready = 0;
    short events = 0;
    if (e.wanted & want_read) events |= POLLIN;
    // A connect in progress shows its end, good or bad, as writability, so want_connect shares
    // POLLOUT with want_write.
    if (e.wanted & (want_write | want_connect)) events |= POLLOUT;
    fds.push_back({static_cast<int>(e.socket), events, 0});
  }
  // Any negative timeout becomes -1, which waits without limit.
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) return std::unexpected(errno == EINTR ? interrupted() : last_os_error());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short got = fds[i].revents;
    PollEntry& e = entries[i];
    // These events arrive even when not asked for. Reporting all that was wanted makes the caller
    // do its read, write or connect_result, which then yields the actual error.
    if (got & (POLLERR | POLLHUP | POLLNVAL)) e.ready = e.wanted;
    if (got & POLLIN) e.ready |= e.wanted & want_read;
    if (got & POLLOUT) e.ready |= e.wanted & (want_write | want_connect);
  }
  return static_cast<std::size_t>(ready);
}

// Gathers the pieces into one sendmsg, so they needn't be joined first. The count returned may end
// in the middle of a piece, and the caller goes on from there.
std::expected<std::size_t, std::error_code> send_some(Socket s, std::span<const std::string_view> pieces) {
  // Beyond a few pieces the caller sends again with the rest.
  std::array<iovec, 16> vectors{};
  msghdr message{};
  for (const std::string_view piece : pieces) {
    if (message.msg_iovlen == vectors.size()) break;
    // Empty pieces take no slot: of 20 pieces with 5 empty, the 15 others all fit in one call.
    if (piece.empty()) continue;
    // iovec has no const form; sendmsg only reads through the pointer.
    vectors[message.msg_iovlen++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  message.msg_iov = vectors.data();
  for (;;) {
    const ssize_t n = ::sendmsg(static_cast<int>(s), &message, send_flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(must_wait(errno) ? would_block() : last_os_error());
  }
}

// For a buffer that isn't empty, a result of 0 means that the peer has finished sending, whereas
// "nothing yet" is the would_block() error.
std::expected<std::size_t, std::error_code> receive_some(Socket s, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(must_wait(errno) ? would_block() : last_os_error());
  }
}

std::expected<void, std::error_code> accept_one(Socket listener, Socket& client) {
  const int fd = static_cast<int>(listener);
  for (;;) {
#ifdef SOCK_NONBLOCK
    // Sets both flags in the same step as the accept, so a child spawned by another thread can't
    // inherit the descriptor in between.
    const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int taken = ::accept(fd, nullptr, nullptr);
#endif
    if (taken >= 0) {
      // Stored before the flags are set: if that fails, the descriptor is already in `client`, and
      // it isn't closed here.
      client = taken;
#ifndef SOCK_NONBLOCK
      if (::fcntl(taken, F_SETFD, FD_CLOEXEC) != 0 || !set_nonblocking(taken)) {
        return std::unexpected(last_os_error());
      }
#endif
      no_sigpipe(taken);
      return {};
    }
    // A connection that was reset while it waited in the queue is no error
    // of the listener's: take the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return std::unexpected(must_wait(errno) ? would_block() : last_os_error());
  }
}

// True means that the connect is still under way: wait for want_connect, then ask connect_result.
// False means that it is already done.
std::expected<bool, std::error_code> start_connect(const SocketAddress& address, Socket& s) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr<socklen_t>(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_os_error());
  // Handed over before the next step can fail; the error returns below leave the open descriptor
  // in `s`.
  s = fd;
  no_sigpipe(fd);
  // Has to come before connect, which would otherwise block until the handshake ends.
  if (!set_nonblocking(fd)) return std::unexpected(last_os_error());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return false;
  // EINTR leaves the connect going on in the background, just like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_os_error());
  return true;
}

// Reading SO_ERROR also clears it, so the outcome of a connect can be fetched once; a second call
// would find 0.
std::expected<void, std::error_code> connect_result(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return std::unexpected(last_os_error());
  }
  if (err != 0) return std::unexpected(os_error(err));
  return {};
}

// An error or a hang-up wakes a poll for writing: reads need no watching.
const Ways ways{.bad_socket_error = EBADF, .timed_out_error = ETIMEDOUT, .resets_show_as_readable = false};

// Don't retry close on EINTR: the descriptor is gone either way on Linux.
std::expected<void, std::error_code> shutdown_write(Socket s) {
  // Ends the sending direction only, after the queued data; the peer sees end of stream while this
  // side can still receive.
  if (::shutdown(static_cast<int>(s), SHUT_WR) != 0) return std::unexpected(last_os_error());
  return {};
}

// Only sets what a later close will do. On, with zero seconds, it drops unsent data and resets;
// off, close returns at once and the kernel delivers what is queued.
void reset_on_close(Socket s, bool on) noexcept {
  const ::linger linger{on ? 1 : 0, 0};
  (void)::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
}

std::expected<void, std::error_code> stream_pair(Socket& a, Socket& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(last_os_error());
  // Both ends are stored before the loop, so they are with the caller even if a flag can't be set.
  a = fds[0];
  b = fds[1];
  for (const int fd : fds) {
    if (!set_nonblocking(fd)) return std::unexpected(last_os_error());
    no_sigpipe(fd);
  }
  return {};
}

std::expected<SocketAddress, std::error_code> socket_address(Socket s, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* where = reinterpret_cast<sockaddr*>(&storage);
  const int fd = static_cast<int>(s);
  if ((peer ? ::getpeername(fd, where, &length) : ::getsockname(fd, where, &length)) != 0)
    return std::unexpected(last_os_error());
  return from_sockaddr(storage);
}

void close_socket(Socket s) noexcept { ::close(static_cast<int>(s)); }

void reset_socket(Socket s) noexcept {
  // A linger of zero makes close send RST; should the option fail, an
  // ordinary close still ends the connection.
  const ::linger hard{1, 0};
  (void)::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(static_cast<int>(s));
}

}  // namespace net_os

// Takes loopback addresses only and refuses others before a socket is made.
std::expected<TcpListener, std::error_code> TcpListener::bind(const SocketAddress& address) {
  if (!is_loopback(address)) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  sockaddr_storage storage;
  socklen_t length = to_sockaddr<socklen_t>(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_os_error());
  TcpListener listener;
  // From here the descriptor belongs to `listener`; the error returns below don't close it
  // themselves.
  listener.socket_ = fd;
  const int one = 1;
  // Lets a restarted owl take its port back while old connections linger in
  // TIME_WAIT; on POSIX it never lets two listeners share a port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(last_os_error());
  // IPV6_V6ONLY has to be set before bind; it keeps the V6 socket to IPv6 alone.
  if (address.family == SocketAddress::Family::V6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(last_os_error());
  }
  if (!set_nonblocking(fd)) return std::unexpected(last_os_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return std::unexpected(last_os_error());
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(last_os_error());
  // getsockname reads the buffer size from `length` and writes the address size back. Asking after
  // bind gives the real port: when port 0 was requested, local_ holds the one the kernel picked.
  length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(last_os_error());
  listener.local_ = from_sockaddr(storage);
  return listener;
}

}  // namespace zol::platform
