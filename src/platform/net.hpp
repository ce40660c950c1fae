#pragma once
// Portable: this header and net.cpp stay free of OS headers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zol::platform {

// An IP address and a TCP port, as plain values.
struct SocketAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[ipv6]:port", nothing else: no name lookup, no zone,
// no leading zeros in IPv4 parts, no blanks.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The text that parse_socket_address reads back: "a.b.c.d:port", or
// "[ipv6]:port" in the shortest form (RFC 5952).
std::string format_socket_address(const SocketAddress& address);
// 127.0.0.0/8 or ::1.
bool is_loopback(const SocketAddress& address) noexcept;

class TcpListener;
class TcpStream;

// One wait for several sockets at once, so that one quiet peer never holds
// up the others.
struct Readiness {
  bool listener = false;             // a connection waits to be accepted
  std::vector<std::size_t> streams;  // indexes of streams with bytes, an end or an error to read
};

// A connected TCP socket, closed when the stream goes. Writes wait until
// the OS has taken the bytes, or until the write time-out passes without
// the OS taking any; a peer that has gone away is an error value, never a
// signal.
class TcpStream {
 public:
  TcpStream() noexcept = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  explicit operator bool() const noexcept { return socket_ != invalid; }

  // Writes every byte, repeating after partial and interrupted writes. A
  // write that takes nothing is an error (std::errc::io_error). With a write
  // time-out set, a wait of that long in which no byte is taken ends the
  // write with a timed-out error; a peer that reads slowly but steadily
  // never meets it.
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // The same for a text in pieces, sent in order as one, without copying
  // them into one text first.
  std::expected<void, std::error_code> write_all(std::span<const std::string_view> pieces);

  // None (the default): writes wait as long as the peer holds the connection.
  void set_write_timeout(std::optional<std::chrono::milliseconds> stall) noexcept { write_timeout_ = stall; }
  // A time by which every write must be done, however steadily the peer
  // reads: a write still waiting then ends with a timed-out error. None
  // (the default): no such time.
  void set_write_deadline(std::optional<std::chrono::steady_clock::time_point> by) noexcept { write_deadline_ = by; }

  // Reads what has arrived, at most buffer.size() bytes, waiting for the
  // first byte up to the read time-out (none: as long as it takes; zero:
  // not at all). 0 means the peer has closed its side. A wait that ends
  // without a byte is std::errc::timed_out.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);

  void set_read_timeout(std::optional<std::chrono::milliseconds> wait) noexcept { read_timeout_ = wait; }

  // The address and port of this end, and of the far end.
  std::expected<SocketAddress, std::error_code> local_address() const;
  std::expected<SocketAddress, std::error_code> peer_address() const;

  // Ends this side's writing in order; the peer reads an end, and this side
  // may still read its answer.
  std::expected<void, std::error_code> shutdown_write();
  // With `on`, every close from then on resets the connection, also the
  // OS's close when the process dies: a peer waiting for an answer learns
  // that none will come, rather than reading an orderly end.
  void reset_on_close(bool on) noexcept;

  void close() noexcept;
  // Closes with a reset: the peer's writes from then on fail rather than
  // seem to succeed, and what it sent but was not read is discarded.
  void reset() noexcept;

 private:
  static constexpr std::intptr_t invalid = -1;  // also INVALID_SOCKET as a signed value
  explicit TcpStream(std::intptr_t socket) noexcept : socket_(socket) {}
  friend std::expected<TcpStream, std::error_code> connect(const SocketAddress&, std::chrono::milliseconds);
  friend std::expected<std::pair<TcpStream, TcpStream>, std::error_code> stream_pair();
  friend class TcpListener;
  friend std::expected<Readiness, std::error_code> wait_readable(const TcpListener*, std::span<const TcpStream* const>,
                                                                 std::chrono::milliseconds);

  std::intptr_t socket_ = invalid;
  std::optional<std::chrono::milliseconds> write_timeout_;
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
  std::optional<std::chrono::milliseconds> read_timeout_;
};

// A listening TCP socket on a loopback address, closed when it goes. The
// streams it accepts have neither time-out set.
class TcpListener {
 public:
  TcpListener() noexcept = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds and listens. Port 0 lets the OS choose; an address that is not
  // loopback is refused (std::errc::address_not_available), so that an
  // inbox is never reachable from another machine.
  static std::expected<TcpListener, std::error_code> bind(const SocketAddress& address);

  explicit operator bool() const noexcept { return socket_ != invalid; }
  // The address bound, with the port the OS chose.
  const SocketAddress& local_address() const noexcept { return local_; }

  // The next connection, waiting for it up to the time-out (zero: not at
  // all); std::errc::timed_out when none came.
  std::expected<TcpStream, std::error_code> accept(std::chrono::milliseconds timeout);

  void close() noexcept;

 private:
  static constexpr std::intptr_t invalid = -1;
  friend std::expected<Readiness, std::error_code> wait_readable(const TcpListener*, std::span<const TcpStream* const>,
                                                                 std::chrono::milliseconds);

  std::intptr_t socket_ = invalid;
  SocketAddress local_;
};

// Connects, giving up after the time-out with a timed-out error. The stream
// that comes back has no write time-out.
std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

// Two streams connected to each other that nothing outside the process can
// reach: a thread blocked in wait_readable on one is woken by a byte
// written to the other.
std::expected<std::pair<TcpStream, TcpStream>, std::error_code> stream_pair();

// Waits until the listener (when given) or one of the streams is ready to
// read, up to the time-out; nothing ready when it passed. Streams that are
// closed are never ready.
std::expected<Readiness, std::error_code> wait_readable(const TcpListener* listener,
                                                        std::span<const TcpStream* const> streams,
                                                        std::chrono::milliseconds timeout);

}  // namespace zol::platform
