#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <zol/protocol.hpp>

#include "common/protocol_stream.hpp"
#include "platform/net.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using zol::test::Loopback;
using zol::test::LoopbackPeer;

namespace {

// Takes ints because a value such as 0xAB in a braced list of char would be a narrowing error
// where char is signed; the cast keeps the same eight bits. Zero bytes work too, which a plain
// string literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Throws instead of using ASSERT, which needs a function that returns void. GoogleTest reports the
// exception as a failure of the running test.
zol::platform::TcpStream connect_to(const LoopbackPeer& peer) {
  const auto address = zol::platform::parse_socket_address(peer.address());
  if (!address) throw std::runtime_error("unparsable loopback address " + peer.address());
  auto stream = zol::platform::connect(*address, 5s);
  if (!stream) throw std::runtime_error("connect to " + peer.address() + ": " + stream.error().message());
  return std::move(*stream);
}

// The frame is written out by hand rather than computed, so a mistake shared by the writer and a
// helper cannot hide. For sender_and_body the text is 13 marker bytes + 18 sender bytes + a line
// feed + "abc" + a line feed = 36, hence the length byte 0x24.
struct FrameCase {
  const char* name;
  std::string sender;
  std::string body;
  std::string frame;  // every byte that goes on the wire
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frame : public zol::test::TempHome, public ::testing::WithParamInterface<FrameCase> {};

// The frame goes through a real connection, so the bytes compared are the
// ones a receiving owl reads, including the order of the length bytes.
TEST_P(Frame, WireBytesAreLengthThenText) {
  // frame_text returns the text without its length, so the first 4 bytes of the expected frame are
  // skipped here and compared only on the wire below.
  const auto& c = GetParam();
  EXPECT_EQ(zol::protocol::frame_text(c.sender, c.body), c.frame.substr(4));

  LoopbackPeer peer;
  {
    // The write is finished and the stream destroyed before anyone reads. That works on one thread
    // because the largest frame in these cases is 1378 bytes, which the OS buffers; the 11 MB
    // frame further down needs a reader running beside it.
    auto stream = connect_to(peer);
    ASSERT_TRUE(zol::protocol::write_message(stream, c.sender, c.body));
  }
  const auto received = peer.receive_one(10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, c.frame);
}

// As long as the sync prompt envelope: a frame of 4 + 1374 = 1378 bytes.
const std::string envelope_body(1341, 'e');

// The length counts bytes of the encoded text, line feeds included. In length_counts_utf8_bytes
// that is 13 + 2 for the sender + 1 + 5 for the body + 1 = 22 = 0x16, although the sender is one
// character and the body three. A body that already ends in a line feed still gets another, so the
// reader can remove exactly one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frame,
    ::testing::Values(FrameCase{"sender_and_body", "ostrel-sync-prompt", "abc",
                                bytes({0, 0, 0, 0x24}) + "__REPLY_TO__:ostrel-sync-prompt\nabc\n"},
                      FrameCase{"no_sender", "", "abc", bytes({0, 0, 0, 4}) + "abc\n"},
                      FrameCase{"nothing_at_all", "", "", bytes({0, 0, 0, 1, 0x0A})},
                      FrameCase{"sender_empty_body", "ostrel-sync-prompt", "",
                                bytes({0, 0, 0, 0x21}) + "__REPLY_TO__:ostrel-sync-prompt\n\n"},
                      FrameCase{"body_ends_in_line_feed", "a", "line\n",
                                bytes({0, 0, 0, 0x15}) + "__REPLY_TO__:a\nline\n\n"},
                      FrameCase{"line_breaks_and_nul_pass_unchanged", "", std::string("x\r\n\0y", 5),
                                bytes({0, 0, 0, 6}) + std::string("x\r\n\0y\n", 6)},
                      FrameCase{"length_counts_utf8_bytes", "\xC3\xA9",
                                "a\xE2\x80\x94"
                                "b",
                                bytes({0, 0, 0, 0x16}) + "__REPLY_TO__:\xC3\xA9\na\xE2\x80\x94"
                                                         "b\n"},
                      FrameCase{"envelope_sized", "ostrel-sync-prompt", envelope_body,
                                bytes({0, 0, 5, 0x5E}) + "__REPLY_TO__:ostrel-sync-prompt\n" + envelope_body + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using WriteMessage = zol::test::TempHome;

// Larger than any socket buffer, so the OS takes it in several pieces,
// which end inside the text's parts; a distinct value in every length byte
// shows their order.
TEST_F(WriteMessage, LargeFrameArrivesWhole) {
  for (const std::string sender : {"", "s"}) {
    const std::string prefix = sender.empty() ? "" : "__REPLY_TO__:" + sender + "\n";
    // The body is sized so that prefix, body and the closing line feed add up to 0xABCDEF bytes
    // (11,259,375) with or without a sender. For "s" the prefix takes 15 bytes and the body is
    // that much shorter.
    const std::string body(0xABCDEE - prefix.size(), 'b');
    LoopbackPeer peer(Loopback::V6);
    std::optional<std::string> received;
    // The reader has to be running before the write starts, since a write larger than the socket
    // buffers blocks until the other end takes bytes. The string it fills is not touched here
    // until after the join.
    std::thread reader([&] { received = peer.receive_one(60s); });
    {
      auto stream = connect_to(peer);
      // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable,
      // which ends the program through std::terminate.
      EXPECT_TRUE(zol::protocol::write_message(stream, sender, body));
    }
    reader.join();
    ASSERT_TRUE(received) << "sender [" << sender << "]";
    // Must stop the test on a wrong size, because the checks below index into the string. They
    // compare in place and look at the result only, so a mismatch does not print megabytes of
    // text.
    ASSERT_EQ(received->size(), 4u + 0xABCDEF);
    EXPECT_EQ(received->substr(0, 4), bytes({0, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(received->compare(4, prefix.size(), prefix), 0);
    EXPECT_EQ(received->compare(4 + prefix.size(), body.size(), body), 0);
    EXPECT_EQ(received->back(), '\n');
  }
}

// The peer resets the connection; writing on must come back as an error,
// not as a signal that ends this test program.
TEST_F(WriteMessage, PeerThatHasGoneAwayIsAnError) {
  LoopbackPeer peer;
  auto stream = connect_to(peer);
  ASSERT_TRUE(peer.accept_and_close(10s, LoopbackPeer::Close::Reset));
  // A default-constructed expected<void> holds success, so the loop below is entered.
  std::expected<void, std::error_code> result;
  // The first writes may still succeed, as the OS accepts bytes before it has processed the reset.
  // The loop goes on until one fails and gives up after 200 tries, about 2 seconds of sleeping.
  for (int attempt = 0; attempt < 200 && result; ++attempt) {
    result = zol::protocol::write_message(stream, "ostrel-sync-prompt", std::string(4096, 'x'));
    if (result) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(result);
  // Once the reset has been reported, a further write is the one that would
  // raise the signal.
  EXPECT_FALSE(zol::protocol::write_message(stream, "ostrel-sync-prompt", "again"));
}

// The 4 length bytes of a frame, most significant first.
std::string length_field(std::uint32_t n) {
  // The top byte needs no mask, since shifting a 32-bit value right by 24 leaves only 8 bits. For
  // 0xABCDEF the result is 00 AB CD EF.
  return bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xff), static_cast<int>((n >> 8) & 0xff),
                static_cast<int>(n & 0xff)});
}

// Puts the right length before any text, including texts frame_text would not produce, such as one
// without a final line feed.
std::string wire(std::string_view text) {
  return length_field(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

// A listener with one connection on it: the sender's end and the owl's end.
struct Connection {
  zol::platform::TcpListener listener;
  zol::platform::TcpStream sender;
  zol::platform::TcpStream owl;
};

// Both ends are made on one thread: the OS completes the connect while the connection waits in the
// listener's queue, and accept picks it up afterwards. Port 0 lets the OS choose a free port, so
// the connect has to ask the listener for its real address.
Connection connected() {
  using zol::platform::TcpListener;
  Connection c;
  auto listener = TcpListener::bind(*zol::platform::parse_socket_address("127.0.0.1:0"));
  if (!listener) throw std::runtime_error("bind: " + listener.error().message());
  c.listener = std::move(*listener);
  auto sender = zol::platform::connect(c.listener.local_address(), 5s);
  if (!sender) throw std::runtime_error("connect: " + sender.error().message());
  c.sender = std::move(*sender);
  auto owl = c.listener.accept(5s);
  if (!owl) throw std::runtime_error("accept: " + owl.error().message());
  c.owl = std::move(*owl);
  return c;
}

// Feeds the bytes in pieces of `piece` bytes; the bytes the reader took.
std::size_t feed_in_pieces(zol::protocol::FrameReader& reader, std::string_view all, std::size_t piece) {
  std::size_t taken = 0;
  for (std::size_t at = 0; at < all.size(); at += piece) {
    const std::size_t n = reader.feed(all.substr(at, piece));
    taken += n;
    // The last piece may be shorter than the others because substr clamps it, so the count is
    // compared with what was really offered.
    if (n < std::min(piece, all.size() - at)) break;
  }
  return taken;
}

// What a frame carries of a message: a frame read off the wire has no id,
// time or lease yet, and SentFrame's comparison leaves them out.
struct SentFrame {
  std::string from_id;
  std::string body;
  friend bool operator==(const SentFrame&, const SentFrame&) = default;
};
SentFrame frame_of(const zol::Message& m) {
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.created_at, 0);
  EXPECT_EQ(m.lease, "");
  return {m.from_id, m.body};
}

struct RoundTripCase {
  const char* name;
  std::string sender;
  std::string body;
  SentFrame read;  // what the owl gets
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public zol::test::TempHome, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, OwlReadsWhatWasWritten) {
  const auto& c = GetParam();
  Connection conn = connected();
  std::thread writer([&] {
    EXPECT_TRUE(zol::protocol::write_message(conn.sender, c.sender, c.body));
    conn.sender.close();
  });
  conn.owl.set_read_timeout(30s);
  const auto read = zol::protocol::read_message(conn.owl);
  writer.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(frame_of(*read), c.read);

  // The pieces a frame arrives in change nothing, and nothing after it is taken.
  const std::string frame = wire(zol::protocol::frame_text(c.sender, c.body));
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, frame.size() + 7}) {
    zol::protocol::FrameReader reader;
    EXPECT_EQ(feed_in_pieces(reader, frame + "next", piece), frame.size()) << piece;
    ASSERT_EQ(reader.state(), zol::protocol::FrameReader::State::Done) << piece;
    EXPECT_EQ(frame_of(reader.take_message()), c.read) << piece;
  }
}

// Gives 1,048,576 bytes with a line feed at index 0 and every 1000 bytes after. A body that starts
// with a line feed shows that the split after the sender line takes only one.
std::string large_body() {
  std::string body(std::size_t{1} << 20, 'm');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = '\n';
  return body;
}

const std::string nul = std::string(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(RoundTripCase{"sender_and_body", "ostrel-sync-prompt", "abc", {"ostrel-sync-prompt", "abc"}},
                      RoundTripCase{"empty_sender", "", "abc", {"", "abc"}},
                      RoundTripCase{"empty_body", "owl-a", "", {"owl-a", ""}},
                      RoundTripCase{"both_empty", "", "", {"", ""}},
                      RoundTripCase{"line_feeds_in_body", "owl-a", "\none\n\ntwo\n", {"owl-a", "\none\n\ntwo\n"}},
                      RoundTripCase{"body_only_a_line_feed", "", "\n", {"", "\n"}},
                      RoundTripCase{
                          "nul_bytes_in_both", "a" + nul + "b", nul + "x" + nul, {"a" + nul + "b", nul + "x" + nul}},
                      RoundTripCase{"body_of_one_mib", "owl-a", large_body(), {"owl-a", large_body()}},
                      // Nothing is escaped: the first line feed ends the sender.
                      RoundTripCase{"sender_holding_a_line_feed", "owl\nx", "hi", {"owl", "x\nhi"}},
                      RoundTripCase{"body_posing_as_a_sender_line", "", "__REPLY_TO__:owl\nhi", {"owl", "hi"}},
                      // The line feed that ends every frame closes the marker line.
                      RoundTripCase{"body_that_is_only_a_marker_line", "", "__REPLY_TO__:owl", {"owl", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  std::string text;
  SentFrame message;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFrameText : public zol::test::TempHome, public ::testing::WithParamInterface<ParseCase> {};

// Texts that no writer of ours makes, as other senders may.
TEST_P(ParseFrameText, SplitsSenderAndBody) {
  const auto& c = GetParam();
  EXPECT_EQ(frame_of(zol::protocol::parse_frame_text(c.text)), c.message);
  zol::protocol::FrameReader reader;
  reader.feed(wire(c.text));
  ASSERT_EQ(reader.state(), zol::protocol::FrameReader::State::Done);
  EXPECT_EQ(frame_of(reader.take_message()), c.message);
}

// A marker counts only at the very start and only if a line feed ends its line; otherwise it stays
// in the body. In "__REPLY_TO__:owl\n" the one line feed closes the sender line and the body is
// empty, while without it the whole text is the body. One final line feed is dropped if present,
// and carriage returns are ordinary bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFrameText,
    ::testing::Values(ParseCase{"empty", "", {"", ""}}, ParseCase{"no_marker", "hello\n", {"", "hello"}},
                      ParseCase{"marker_without_line_feed", "__REPLY_TO__:owl", {"", "__REPLY_TO__:owl"}},
                      ParseCase{"marker_and_line_feed_only", "__REPLY_TO__:owl\n", {"owl", ""}},
                      ParseCase{"marker_with_empty_sender", "__REPLY_TO__:\nx\n", {"", "x"}},
                      ParseCase{"marker_not_at_start", " __REPLY_TO__:owl\nx\n", {"", " __REPLY_TO__:owl\nx"}},
                      ParseCase{"marker_misspelt", "__REPLY_TO_:owl\nx\n", {"", "__REPLY_TO_:owl\nx"}},
                      ParseCase{"no_final_line_feed", "__REPLY_TO__:owl\nbody", {"owl", "body"}},
                      ParseCase{"only_one_final_line_feed_goes", "x\n\n", {"", "x\n"}},
                      ParseCase{"carriage_return_stays", "__REPLY_TO__:owl\r\nx\r\n", {"owl\r", "x\r"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordCase {
  const char* name;
  std::string text;
  std::optional<std::string> id;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class MessageIdRecord : public zol::test::TempHome, public ::testing::WithParamInterface<RecordCase> {};

// What follows a frame names its id only when it is a whole record with an
// id a sender may give; anything else leaves the frame without one.
TEST_P(MessageIdRecord, NamesAnIdOnlyWhenWhole) {
  const auto& c = GetParam();
  const auto id = zol::protocol::parse_message_id_record(c.text);
  EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, c.id);
}

const std::string MARKER(zol::protocol::MESSAGE_ID_MARKER);

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageIdRecord,
    ::testing::Values(
        RecordCase{"uuid", MARKER + "0b9e1a5c-7c1f-4d3b-9a55-2f0e6c1d8a41", "0b9e1a5c-7c1f-4d3b-9a55-2f0e6c1d8a41"},
        RecordCase{"longest", MARKER + std::string(zol::MAX_MESSAGE_ID, 'x'), std::string(zol::MAX_MESSAGE_ID, 'x')},
        RecordCase{"too_long", MARKER + std::string(zol::MAX_MESSAGE_ID + 1, 'x'), std::nullopt},
        RecordCase{"empty_id", MARKER, std::nullopt}, RecordCase{"line_feed_in_id", MARKER + "a\nb", std::nullopt},
        RecordCase{"no_marker", "0b9e1a5c", std::nullopt},
        RecordCase{"a_second_frame", "__REPLY_TO__:owl\nhello\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

using FrameReader = zol::test::TempHome;

// A peer may announce far more than it sends: the reader holds what came
// plus one chunk, whatever the claim and the limit.
TEST_F(FrameReader, HoldsWhatCameNotWhatWasAnnounced) {
  for (const std::uint32_t announced : {std::uint32_t{16} << 20, std::uint32_t{0xFFFFFFFF}}) {
    // The highest possible limit keeps the 0xFFFFFFFF claim from being refused, so only the
    // reader's own way of growing keeps the memory small.
    zol::protocol::FrameReader reader(std::numeric_limits<std::size_t>::max());
    const std::string sent = length_field(announced) + "0123456789";
    // All 14 bytes, 4 of length and 10 of text, are accepted although the frame is far from
    // complete.
    EXPECT_EQ(reader.feed(sent), sent.size());
    EXPECT_EQ(reader.state(), zol::protocol::FrameReader::State::NeedMore);
    EXPECT_EQ(reader.announced_length(), announced);
    EXPECT_LE(reader.buffer().size(), zol::protocol::FrameReader::CHUNK);
    EXPECT_LE(reader.bytes_held(), 2 * zol::protocol::FrameReader::CHUNK);
  }
}

struct OverLimitCase {
  const char* name;
  std::uint32_t announced;
  std::size_t max_bytes;
};

void PrintTo(const OverLimitCase& c, std::ostream* os) { *os << c.name; }

class OverLimit : public zol::test::TempHome, public ::testing::WithParamInterface<OverLimitCase> {};

// The text that follows the length stays in the stream: the refusal did
// not wait for it, nor read it.
TEST_P(OverLimit, RefusedOnTheLengthAlone) {
  const auto& c = GetParam();
  Connection conn = connected();
  // Length and text go out in one write, so the text is likely to be waiting already when the
  // length is read. A reader that fetched more than the 4 length bytes would swallow part of it
  // and fail the check below.
  ASSERT_TRUE(conn.sender.write_all(length_field(c.announced) + "text after"));
  conn.owl.set_read_timeout(10s);
  const auto read = zol::protocol::read_message(conn.owl, c.max_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::message_size);
  std::string rest(10, '\0');
  std::size_t got = 0;
  // A stream may hand over the 10 bytes in several parts. The check for zero ends the loop if the
  // stream closes early, where it would otherwise spin.
  while (got < rest.size()) {
    const auto n = conn.owl.read_some(std::span(rest).subspan(got));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(rest, "text after");
}

// Each claim lies above its limit, two of them by exactly one byte, which pins the boundary from
// above.
INSTANTIATE_TEST_SUITE_P(Cases, OverLimit,
                         ::testing::Values(OverLimitCase{"one_over_a_small_limit", 101, 100},
                                           OverLimitCase{"one_over_the_default", zol::protocol::MAX_FRAME_BYTES + 1,
                                                         zol::protocol::MAX_FRAME_BYTES},
                                           OverLimitCase{"four_gib_claim", 0xFFFFFFFF, zol::protocol::MAX_FRAME_BYTES}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PartialCase {
  const char* name;
  std::string sent;  // all that comes before the peer closes or falls silent
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialFrame : public zol::test::TempHome, public ::testing::WithParamInterface<PartialCase> {};

// A close before the frame is complete gives no_message wherever it falls: before any byte, inside
// the length, or one byte short of the text.
TEST_P(PartialFrame, EndOfStreamIsNoMessage) {
  Connection conn = connected();
  ASSERT_TRUE(conn.sender.write_all(GetParam().sent));
  conn.sender.close();
  conn.owl.set_read_timeout(10s);
  const auto read = zol::protocol::read_message(conn.owl);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::no_message);
}

// The sender's end stays open in conn until the test returns, so the read can end only by its
// timeout and must not pass off the partial text as a message.
TEST_P(PartialFrame, SilentPeerTimesOut) {
  Connection conn = connected();
  ASSERT_TRUE(conn.sender.write_all(GetParam().sent));
  conn.owl.set_read_timeout(200ms);
  const auto read = zol::protocol::read_message(conn.owl);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::timed_out);
}

// The claim of 16 MiB has to lie within the limit read_message uses by default; above it the
// result would be message_size and not the errors expected here.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialFrame,
    ::testing::Values(PartialCase{"nothing", ""}, PartialCase{"inside_the_length", bytes({0, 0, 0})},
                      PartialCase{"text_short_by_one", length_field(5) + "abcd"},
                      PartialCase{"sixteen_mib_claimed_ten_bytes_sent", length_field(16u << 20) + "0123456789"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
