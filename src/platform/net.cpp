// Portable: socket address text is parsed here, the same on every OS, so that
// no platform's inet_pton leniency (or a resolver) decides what an address is.

#include "platform/net.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace zol::platform {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, exactly four parts of 0 to 255 without leading zeros.
bool parse_v4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n]) && n < 3) value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    if (n < s.size() && is_digit(s[n])) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Groups of one to four hex digits, at most one "::" standing for at least
// one zero group, optionally ending in a dotted IPv4 address.
bool parse_v6(std::string_view s, Bytes& out) {
  out = {};
  std::size_t n = 0;
  std::optional<std::size_t> gap;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  for (;;) {
    const std::size_t colon = s.find(':');
    const std::string_view piece = s.substr(0, colon);
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (n + 4 > out.size() || !parse_v4(piece, out.data() + n)) return false;
      n += 4;
      break;
    }
    if (piece.empty() || piece.size() > 4 || n + 2 > out.size()) return false;
    unsigned group = 0;
    for (char c : piece) {
      const int v = hex_value(c);
      if (v < 0) return false;
      group = group * 16 + static_cast<unsigned>(v);
    }
    out[n++] = static_cast<std::uint8_t>(group >> 8);
    out[n++] = static_cast<std::uint8_t>(group & 0xff);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(':')) {
      if (gap) return false;
      gap = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;
    }
  }
  if (!gap) return n == out.size();
  if (n == out.size()) return false;
  // Move the groups after "::" to the end; the zeros between are the gap.
  const auto tail = static_cast<std::ptrdiff_t>(n - *gap);
  std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(*gap), out.begin() + static_cast<std::ptrdiff_t>(n),
                     out.end());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(*gap), out.end() - tail, std::uint8_t{0});
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    address.family = SocketAddress::Family::V6;
    if (!parse_v6(text.substr(1, close - 1), address.bytes)) return std::nullopt;
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.family = SocketAddress::Family::V4;
    if (!parse_v4(text.substr(0, colon), address.bytes.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

std::string format_socket_address(const SocketAddress& address) {
  const auto& b = address.bytes;
  const auto v4_text = [](const std::uint8_t* p) {
    return std::to_string(p[0]) + '.' + std::to_string(p[1]) + '.' + std::to_string(p[2]) + '.' + std::to_string(p[3]);
  };
  if (address.family == SocketAddress::Family::V4) return v4_text(b.data()) + ':' + std::to_string(address.port);

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The mapped form keeps its IPv4 part dotted, as RFC 5952 asks.
  const bool mapped =
      std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xffff;
  const std::size_t hex_groups = mapped ? 6 : 8;
  // The first longest run of two or more zero groups becomes "::".
  std::size_t best_start = hex_groups;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < hex_groups;) {
    std::size_t j = i;
    while (j < hex_groups && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "[";
  for (std::size_t i = 0; i < hex_groups; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (i > 0 && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      text += digits[digit];
    }
  }
  if (mapped) {
    if (text.back() != ':') text += ':';
    text += v4_text(b.data() + 12);
  }
  return text + "]:" + std::to_string(address.port);
}

bool is_loopback(const SocketAddress& address) noexcept {
  if (address.family == SocketAddress::Family::V4) return address.bytes[0] == 127;
  static constexpr Bytes v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == v6_loopback;
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : socket_(std::exchange(other.socket_, invalid)),
      write_timeout_(other.write_timeout_),
      read_timeout_(other.read_timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, invalid);
    write_timeout_ = other.write_timeout_;
    read_timeout_ = other.read_timeout_;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::exchange(other.socket_, invalid)), local_(other.local_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, invalid);
    local_ = other.local_;
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

}  // namespace zol::platform
