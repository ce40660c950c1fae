// Portable: socket address text is parsed here, the same on every OS, so that
// no platform's inet_pton leniency (or a resolver) decides what an address is.
// The waits, deadlines and retries of the sockets are here too, over the few
// calls of net_os.hpp.

#include "platform/net.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net_os.hpp"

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

namespace {

using Clock = std::chrono::steady_clock;
using net_os::PollEntry;

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

Clock::time_point deadline_after(std::chrono::milliseconds wait) {
  // A wait far beyond any real one must not overflow the clock.
  const auto cap = std::chrono::hours(24 * 365);
  return Clock::now() + std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), cap);
}

// Milliseconds left until the deadline, as poll takes them (never below 0;
// none: no limit).
int poll_wait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

// Polls until an entry is ready or the deadline passes; 0 ready then.
std::expected<std::size_t, std::error_code> poll_until(std::span<PollEntry> entries,
                                                       std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto ready = net_os::poll(entries, poll_wait(deadline));
    if (ready || ready.error() != net_os::interrupted()) return ready;
  }
}

// Waits for one socket to read; false when the deadline passed.
std::expected<bool, std::error_code> wait_to_read(net_os::Socket s, std::optional<Clock::time_point> deadline) {
  PollEntry entry{s, net_os::want_read};
  const auto ready = poll_until({&entry, 1}, deadline);
  if (!ready) return std::unexpected(ready.error());
  return *ready > 0;
}

// One wait for what is left until the deadline; false when it had passed
// before the wait (the OS's own time-out then). An interruption counts as a
// wake: the caller tries its call again, then waits again.
std::expected<bool, std::error_code> wait_once(PollEntry& entry, std::optional<Clock::time_point> deadline) {
  if (deadline && *deadline <= Clock::now()) return false;
  const auto ready = net_os::poll({&entry, 1}, poll_wait(deadline));
  if (!ready && ready.error() != net_os::interrupted()) return std::unexpected(ready.error());
  return true;
}

}  // namespace

TcpStream::TcpStream(TcpStream&& other) noexcept
    : socket_(std::exchange(other.socket_, invalid)),
      write_timeout_(other.write_timeout_),
      write_deadline_(other.write_deadline_),
      read_timeout_(other.read_timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, invalid);
    write_timeout_ = other.write_timeout_;
    write_deadline_ = other.write_deadline_;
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

void TcpStream::close() noexcept {
  if (socket_ != invalid) net_os::close_socket(socket_);
  socket_ = invalid;
}

void TcpStream::reset() noexcept {
  if (socket_ != invalid) net_os::reset_socket(socket_);
  socket_ = invalid;
}

std::expected<SocketAddress, std::error_code> TcpStream::local_address() const {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  return net_os::socket_address(socket_, false);
}

std::expected<SocketAddress, std::error_code> TcpStream::peer_address() const {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  return net_os::socket_address(socket_, true);
}

std::expected<void, std::error_code> TcpStream::shutdown_write() {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  return net_os::shutdown_write(socket_);
}

void TcpStream::reset_on_close(bool on) noexcept {
  if (socket_ != invalid) net_os::reset_on_close(socket_, on);
}

std::expected<std::pair<TcpStream, TcpStream>, std::error_code> stream_pair() {
  std::pair<TcpStream, TcpStream> pair;
  if (auto made = net_os::stream_pair(pair.first.socket_, pair.second.socket_); !made) {
    return std::unexpected(made.error());
  }
  return pair;
}

void TcpListener::close() noexcept {
  if (socket_ != invalid) net_os::close_socket(socket_);
  socket_ = invalid;
}

std::expected<void, std::error_code> TcpStream::write_all(std::string_view bytes) {
  return write_all(std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::error_code> TcpStream::write_all(std::span<const std::string_view> pieces) {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  // Non-blocking sends and waits, never a blocking send, so that a peer that
  // stops reading costs at most the write time-out, counted from the last
  // byte taken, and one that reads a little now and then no more than the
  // write deadline.
  std::optional<Clock::time_point> deadline;
  // Where a reset shows in the read set only, reads are watched too. A peer
  // that sends data would keep that set ready, so it is watched again only
  // after progress.
  bool watch_reads = net_os::ways.resets_show_as_readable;
  const auto progress = [&] {
    deadline = write_deadline_;
    if (write_timeout_) {
      const auto stall = deadline_after(*write_timeout_);
      if (!deadline || stall < *deadline) deadline = stall;
    }
    watch_reads = net_os::ways.resets_show_as_readable;
  };
  progress();
  // The next byte to send: pieces[index][offset].
  std::size_t index = 0;
  std::size_t offset = 0;
  const auto skip_sent = [&] {
    while (index < pieces.size() && offset == pieces[index].size()) {
      ++index;
      offset = 0;
    }
  };
  std::array<std::string_view, 16> window;
  for (skip_sent(); index < pieces.size(); skip_sent()) {
    std::size_t count = 0;
    for (std::size_t i = index; i < pieces.size() && count < window.size(); ++i) {
      window[count++] = i == index ? pieces[i].substr(offset) : pieces[i];
    }
    const auto n = net_os::send_some(socket_, std::span(window.data(), count));
    if (n) {
      if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      for (std::size_t left = *n; left > 0 && index < pieces.size(); skip_sent()) {
        const std::size_t taken = std::min(left, pieces[index].size() - offset);
        offset += taken;
        left -= taken;
      }
      progress();
      continue;
    }
    if (n.error() != net_os::would_block()) return std::unexpected(n.error());
    // An error or a hang-up wakes the wait too; the next send reports it.
    PollEntry entry{socket_, net_os::want_write | (watch_reads ? net_os::want_read : 0u)};
    const auto waited = wait_once(entry, deadline);
    if (!waited) return std::unexpected(waited.error());
    if (!*waited) return std::unexpected(os_error(net_os::ways.timed_out_error));
    if (entry.ready != 0 && (entry.ready & net_os::want_write) == 0) watch_reads = false;
  }
  return {};
}

std::expected<std::size_t, std::error_code> TcpStream::read_some(std::span<char> buffer) {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  // recv of nothing returns 0, which would read as the peer's end.
  if (buffer.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Taken at the first wait, so that bytes already there cost no clock.
  std::optional<Clock::time_point> deadline;
  for (bool first = true;; first = false) {
    const auto n = net_os::receive_some(socket_, buffer);
    if (n || n.error() != net_os::would_block()) return n;
    // No time to wait: a look now would cost a call and tell no more.
    if (read_timeout_ && read_timeout_->count() <= 0) return std::unexpected(timed_out());
    if (first && read_timeout_) deadline = deadline_after(*read_timeout_);
    // An error or hang-up wakes the wait too; the next recv reports it.
    const auto ready = wait_to_read(socket_, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<TcpStream, std::error_code> TcpListener::accept(std::chrono::milliseconds timeout) {
  if (socket_ == invalid) return std::unexpected(os_error(net_os::ways.bad_socket_error));
  const auto deadline = deadline_after(timeout);
  for (;;) {
    TcpStream stream;
    const auto taken = net_os::accept_one(socket_, stream.socket_);
    if (taken) return stream;
    if (taken.error() != net_os::would_block()) return std::unexpected(taken.error());
    if (timeout.count() <= 0) return std::unexpected(timed_out());
    const auto ready = wait_to_read(socket_, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

std::expected<Readiness, std::error_code> wait_readable(const TcpListener* listener,
                                                        std::span<const TcpStream* const> streams,
                                                        std::chrono::milliseconds timeout) {
  std::vector<PollEntry> entries;
  std::vector<std::size_t> index;  // the stream of each entry after the listener's
  const bool with_listener = listener != nullptr && *listener;
  if (with_listener) entries.push_back({listener->socket_, net_os::want_read});
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr || !*streams[i]) continue;
    entries.push_back({streams[i]->socket_, net_os::want_read});
    index.push_back(i);
  }
  const auto ready = poll_until(entries, deadline_after(timeout));
  if (!ready) return std::unexpected(ready.error());
  Readiness result;
  if (*ready == 0) return result;
  const std::size_t first = with_listener ? 1 : 0;
  if (with_listener) result.listener = entries[0].ready != 0;
  for (std::size_t k = first; k < entries.size(); ++k) {
    if (entries[k].ready != 0) result.streams.push_back(index[k - first]);
  }
  return result;
}

std::expected<TcpStream, std::error_code> connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  TcpStream stream;
  const auto pending = net_os::start_connect(address, stream.socket_);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return stream;
  const auto deadline = deadline_after(timeout);
  for (;;) {
    PollEntry entry{stream.socket_, net_os::want_connect};
    const auto waited = wait_once(entry, deadline);
    if (!waited) return std::unexpected(waited.error());
    if (!*waited) return std::unexpected(os_error(net_os::ways.timed_out_error));
    if (entry.ready != 0) break;
  }
  if (auto made = net_os::connect_result(stream.socket_); !made) return std::unexpected(made.error());
  return stream;
}

}  // namespace zol::platform
