#pragma once
// Portable, private: the few socket calls that net.cpp builds every wait,
// deadline and loop on, written once per OS in posix/ and windows/.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/net.hpp"

namespace zol::platform::net_os {

using Socket = std::intptr_t;  // a descriptor, or a SOCKET as a signed value

// What net.cpp must know of the OS: the OS's own codes for the errors it
// reports itself, and where a waiting writer learns of a reset.
struct Ways {
  int bad_socket_error;  // a closed stream or listener
  int timed_out_error;   // a connect or write that waited too long
  bool resets_show_as_readable;
};
extern const Ways ways;

// A non-blocking call that would have to wait.
inline std::error_code would_block() { return std::make_error_code(std::errc::operation_would_block); }
// A wait that a signal cut short; the caller waits again for the time left.
inline std::error_code interrupted() { return std::make_error_code(std::errc::interrupted); }

enum Event : unsigned {
  want_read = 1,     // bytes, an end or an error to read; a connection to accept
  want_write = 2,    // room to send, or an error to meet
  want_connect = 4,  // a connect that has finished, made or failed
};

struct PollEntry {
  Socket socket;
  unsigned wanted = 0;
  unsigned ready = 0;  // set by poll: the wanted events that came (all of them on an error)
};

// Waits up to timeout_ms (negative: no limit) until an entry is ready; the
// number ready, 0 when the time passed. An empty set waits out the time.
std::expected<std::size_t, std::error_code> poll(std::span<PollEntry> entries, int timeout_ms);

// Non-blocking; interruptions are retried, a call that must wait is would_block().
// Sends the pieces in one call, in order, as far as the OS takes them: a
// text in several pieces goes out without being copied into one.
std::expected<std::size_t, std::error_code> send_some(Socket s, std::span<const std::string_view> pieces);
std::expected<std::size_t, std::error_code> receive_some(Socket s, std::span<char> buffer);
// The next queued connection, non-blocking and not inherited. `client` is
// the caller's owner, set as soon as there is a socket to own.
std::expected<void, std::error_code> accept_one(Socket listener, Socket& client);
// A non-blocking socket in `s` (the caller's owner, as above), connecting:
// true while the connect goes on, to be waited for with want_connect.
std::expected<bool, std::error_code> start_connect(const SocketAddress& address, Socket& s);
// How the connect that poll reported finished.
std::expected<void, std::error_code> connect_result(Socket s);

// Ends the sending side with an orderly end (FIN); reads go on.
std::expected<void, std::error_code> shutdown_write(Socket s);
// With `on`, a close from then on (also the OS's, when the process dies)
// resets the connection instead of ending it in order.
void reset_on_close(Socket s, bool on) noexcept;
// Two connected, non-blocking, not inherited stream sockets that nothing
// outside the process can reach, in `a` and `b` (the caller's owners).
std::expected<void, std::error_code> stream_pair(Socket& a, Socket& b);

// The address this end of a connected socket is bound to (`peer` false), or
// the far end's (`peer` true).
std::expected<SocketAddress, std::error_code> socket_address(Socket s, bool peer);

void close_socket(Socket s) noexcept;
// Closes so that the peer gets a reset rather than an orderly end: its
// writes from then on fail instead of vanishing into a closed socket.
void reset_socket(Socket s) noexcept;

}  // namespace zol::platform::net_os
