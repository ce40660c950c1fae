// Any sender and body. The frame text is exactly the reply-to line (only
// for a non-empty sender) then the body and a line feed, and on the wire a
// peer reads the 4-byte big-endian length, exactly that many text bytes,
// and then the end of the connection.
//
// Input layout: byte 0 is the sender's length (cut to what is there), the
// sender follows, the rest is the body. Frames are written by write_message
// to a real loopback connection; only this fuzz target (Linux only) uses
// the socket API directly, to play the peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <zol/protocol.hpp>

#include "common/protocol_stream.hpp"
#include "fuzz_support.hpp"
#include "platform/net.hpp"

using zol::fuzz::fail;
using zol::fuzz::require;

namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";
// Larger frames would need a reader thread, since nobody reads while
// write_message blocks; libFuzzer's inputs stay far below this.
constexpr std::size_t kMaxWireText = 1 << 20;

struct Counts {
  unsigned long long frames = 0, with_sender = 0, on_the_wire = 0;
  ~Counts() {
    std::fprintf(stderr, "fuzz_frame: %llu frames, %llu with a sender, %llu written to a loopback peer\n", frames,
                 with_sender, on_the_wire);
  }
};
Counts counts;

struct Peer {
  int listener = -1;
  zol::platform::SocketAddress address;
};

Peer& peer() {
  static Peer p = [] {
    Peer made;
    made.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (made.listener < 0 || ::bind(made.listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(made.listener, 16) != 0 || ::getsockname(made.listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      fail("cannot listen on loopback");
    }
    made.address.bytes = {127, 0, 0, 1};
    made.address.port = ntohs(sa.sin_port);
    return made;
  }();
  return p;
}

std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read from the accepted connection failed");
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// What a peer receives when write_message sends this frame.
std::string over_the_wire(std::string_view sender, std::string_view body) {
  auto stream = zol::platform::connect(peer().address, std::chrono::seconds(2));
  if (!stream) fail("connect to the loopback peer failed: " + stream.error().message());
  const int accepted = ::accept4(peer().listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) fail("accept failed");
  const auto written = zol::protocol::write_message(*stream, sender, body);
  if (!written) fail("write_message to a reading peer failed: " + written.error().message());
  stream->close();
  std::string got = read_to_end(accepted);
  // A reset instead of an orderly close keeps a million short connections
  // from filling the port range with TIME_WAIT entries.
  const linger hard{1, 0};
  (void)::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(accepted);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zol::fuzz::as_text(data, size);
  const std::size_t sender_len = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::string_view sender = input.substr(size == 0 ? 0 : 1, sender_len);
  const std::string_view body = input.substr(std::min<std::size_t>(size, 1 + sender_len));

  const std::string text = zol::protocol::frame_text(sender, body);
  ++counts.frames;
  if (!sender.empty()) ++counts.with_sender;
  std::string expected;
  if (!sender.empty()) expected.append(kMarker).append(sender).append("\n");
  expected.append(body).append("\n");
  require(text == expected, "frame_text is not [reply-to line] body LF");

  if (text.size() > kMaxWireText) return 0;
  const std::string got = over_the_wire(sender, body);
  ++counts.on_the_wire;
  require(got.size() >= 4, "the peer received less than the length field");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(got[i])); };
  const std::uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  require(n == got.size() - 4, "the length field is not the number of text bytes that follow");
  require(std::string_view(got).substr(4) == text, "the bytes after the length field are not the frame text");
  return 0;
}
