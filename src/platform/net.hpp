#pragma once
// Portable: this header and net.cpp stay free of OS headers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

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

  // None (the default): writes wait as long as the peer holds the connection.
  void set_write_timeout(std::optional<std::chrono::milliseconds> stall) noexcept { write_timeout_ = stall; }

  void close() noexcept;

 private:
  static constexpr std::intptr_t invalid = -1;  // also INVALID_SOCKET as a signed value
  explicit TcpStream(std::intptr_t socket) noexcept : socket_(socket) {}
  friend std::expected<TcpStream, std::error_code> connect(const SocketAddress&, std::chrono::milliseconds);

  std::intptr_t socket_ = invalid;
  std::optional<std::chrono::milliseconds> write_timeout_;
};

// Connects, giving up after the time-out with a timed-out error. The stream
// that comes back has no write time-out.
std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace zol::platform
