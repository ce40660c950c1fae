#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <zol/protocol.hpp>

#include "common/protocol_stream.hpp"
#include "platform/net.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using zol::test::Loopback;
using zol::test::LoopbackPeer;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

zol::platform::TcpStream connect_to(const LoopbackPeer& peer) {
  const auto address = zol::platform::parse_socket_address(peer.address());
  if (!address) throw std::runtime_error("unparsable loopback address " + peer.address());
  auto stream = zol::platform::connect(*address, 5s);
  if (!stream) throw std::runtime_error("connect to " + peer.address() + ": " + stream.error().message());
  return std::move(*stream);
}

struct FrameCase {
  const char* name;
  std::string sender;
  std::string body;
  std::string frame;  // every byte that goes on the wire
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frame : public zol::test::TempHome, public ::testing::WithParamInterface<FrameCase> {};

// The frame goes through a real connection, so the bytes compared are the
// ones a receiving owl reads, including the order of the length bytes.
TEST_P(Frame, WireBytesAreLengthThenText) {
  const auto& c = GetParam();
  EXPECT_EQ(zol::protocol::frame_text(c.sender, c.body), c.frame.substr(4));

  LoopbackPeer peer;
  {
    auto stream = connect_to(peer);
    ASSERT_TRUE(zol::protocol::write_message(stream, c.sender, c.body));
  }
  const auto received = peer.receive_one(10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, c.frame);
}

// As long as the sync prompt envelope: a frame of 4 + 1374 = 1378 bytes.
const std::string envelope_body(1341, 'e');

INSTANTIATE_TEST_SUITE_P(
    Cases, Frame,
    ::testing::Values(
        FrameCase{"sender_and_body", "ostrel-sync-prompt", "abc",
                  bytes({0, 0, 0, 0x24}) + "__REPLY_TO__:ostrel-sync-prompt\nabc\n"},
        FrameCase{"no_sender", "", "abc", bytes({0, 0, 0, 4}) + "abc\n"},
        FrameCase{"nothing_at_all", "", "", bytes({0, 0, 0, 1, 0x0A})},
        FrameCase{"sender_empty_body", "ostrel-sync-prompt", "",
                  bytes({0, 0, 0, 0x21}) + "__REPLY_TO__:ostrel-sync-prompt\n\n"},
        FrameCase{"body_ends_in_line_feed", "a", "line\n", bytes({0, 0, 0, 0x15}) + "__REPLY_TO__:a\nline\n\n"},
        FrameCase{"line_breaks_and_nul_pass_unchanged", "", std::string("x\r\n\0y", 5),
                  bytes({0, 0, 0, 6}) + std::string("x\r\n\0y\n", 6)},
        FrameCase{"length_counts_utf8_bytes", "\xC3\xA9", "a\xE2\x80\x94" "b",
                  bytes({0, 0, 0, 0x16}) + "__REPLY_TO__:\xC3\xA9\na\xE2\x80\x94" "b\n"},
        FrameCase{"envelope_sized", "ostrel-sync-prompt", envelope_body,
                  bytes({0, 0, 5, 0x5E}) + "__REPLY_TO__:ostrel-sync-prompt\n" + envelope_body + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using WriteMessage = zol::test::TempHome;

// Larger than any socket buffer, so the OS takes it in several pieces; a
// distinct value in every length byte shows their order.
TEST_F(WriteMessage, LargeFrameArrivesWhole) {
  const std::string body(0xABCDEE, 'b');
  LoopbackPeer peer(Loopback::V6);
  std::optional<std::string> received;
  std::thread reader([&] { received = peer.receive_one(60s); });
  {
    auto stream = connect_to(peer);
    EXPECT_TRUE(zol::protocol::write_message(stream, "", body));
  }
  reader.join();
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 4u + 0xABCDEF);
  EXPECT_EQ(received->substr(0, 4), bytes({0, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(received->compare(4, body.size(), body), 0);
  EXPECT_EQ(received->back(), '\n');
}

// The peer resets the connection; writing on must come back as an error,
// not as a signal that ends this test program.
TEST_F(WriteMessage, PeerThatHasGoneAwayIsAnError) {
  LoopbackPeer peer;
  auto stream = connect_to(peer);
  ASSERT_TRUE(peer.accept_and_close(10s, LoopbackPeer::Close::Reset));
  std::expected<void, std::error_code> result;
  for (int attempt = 0; attempt < 200 && result; ++attempt) {
    result = zol::protocol::write_message(stream, "ostrel-sync-prompt", std::string(4096, 'x'));
    if (result) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(result);
  // Once the reset has been reported, a further write is the one that would
  // raise the signal.
  EXPECT_FALSE(zol::protocol::write_message(stream, "ostrel-sync-prompt", "again"));
}

}  // namespace
