/*
 * Checks the address text conversion and the TCP streams and listeners of platform/net.hpp with
 * GoogleTest, using real loopback sockets. The first half is table-driven: addresses are parsed
 * and formatted, bad texts must give nothing, and binding outside loopback must be refused. The
 * second half opens connections on port 0, so the OS picks a free port, and follows bytes, ends,
 * time-outs and resets from one side to the other. Helpers that return a value throw on failure,
 * because GoogleTest's ASSERT macros only work in functions returning void. Where a test starts a
 * thread, the order of close, join and check matters.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using namespace zol::platform;

namespace {

// A mistake in a test's own address ends that test with an exception instead of dereferencing an
// empty optional.
SocketAddress address_of(std::string_view text) {
  const auto parsed = parse_socket_address(text);
  if (!parsed) throw std::runtime_error("unparsable test address " + std::string(text));
  return *parsed;
}

// Reads until `count` bytes came, or the stream ends or fails.
std::string read_exactly(TcpStream& stream, std::size_t count) {
  std::string got;
  char buffer[256];
  while (got.size() < count) {
    // Asks for no more than is still missing, so later bytes stay in the stream for the next read.
    // For a count of 300 the first call asks for 256 and, if that is filled, the second for 44.
    const auto n = stream.read_some(std::span(buffer, std::min(sizeof buffer, count - got.size())));
    if (!n || *n == 0) break;
    got.append(buffer, *n);
  }
  // May be shorter than `count`; callers compare the text, so a failure shows what did arrive.
  return got;
}

// The family stays at its default, and the assignment zeroes the bytes after the first four.
// Comparing whole addresses relies on both.
SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddress s;
  s.bytes = {a, b, c, d};
  s.port = port;
  return s;
}

// Two bytes per group, high byte first: group 2001 is 0x20, 0x01. A shorter list is filled with
// zeros, so {0xfe, 0x80} is fe80::.
SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port) {
  SocketAddress s;
  s.family = SocketAddress::Family::V6;
  s.bytes = bytes;
  s.port = port;
  return s;
}

// `text` is what gets parsed, `shortest` what formatting `address` must give. They differ where
// the input is not in its shortest form.
struct AddressCase {
  const char* name;
  const char* text;
  SocketAddress address;
  const char* shortest;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the struct's raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressText : public zol::test::TempHome, public ::testing::WithParamInterface<AddressCase> {};

// The last check parses the formatted text and not `text`, so the formatter's own output is proven
// readable even where the two differ, as for "[0:0:0:0:0:0:0:1]:1" and "[::1]:1".
TEST_P(AddressText, ParsesAndReadsBackFromTheShortestText) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_socket_address(c.text), c.address) << c.text;
  EXPECT_EQ(format_socket_address(c.address), c.shortest);
  EXPECT_EQ(parse_socket_address(format_socket_address(c.address)), c.address);
}

// The case names become test name suffixes, so they must be unique and hold only letters, digits
// and underscores. In 2001:0:0:1:0:0:0:1 the run of three zero groups beats the run of two, giving
// 2001:0:0:1::1. With two runs of two, as in 2001:db8:0:0:1:0:0:1, the first is shortened. The
// groups c000:201 are the bytes 192, 0, 2, 1, hence the dotted form.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressText,
    ::testing::Values(
        AddressCase{"v4_loopback", "127.0.0.1:40123", v4(127, 0, 0, 1, 40123), "127.0.0.1:40123"},
        AddressCase{"v4_extremes", "255.255.255.255:65535", v4(255, 255, 255, 255, 65535), "255.255.255.255:65535"},
        AddressCase{"v4_zeros", "0.0.0.0:0", v4(0, 0, 0, 0, 0), "0.0.0.0:0"},
        AddressCase{"v6_loopback", "[::1]:40123", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40123),
                    "[::1]:40123"},
        AddressCase{"v6_loopback_written_out", "[0:0:0:0:0:0:0:1]:1",
                    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), "[::1]:1"},
        AddressCase{"v6_unspecified", "[::]:1", v6({}, 1), "[::]:1"},
        AddressCase{"v6_full", "[1:2:3:4:5:6:7:8]:9", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 9),
                    "[1:2:3:4:5:6:7:8]:9"},
        AddressCase{"v6_gap_inside", "[2001:DB8::8a2e:370:7334]:443",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34}, 443),
                    "[2001:db8::8a2e:370:7334]:443"},
        // One zero group is written as 0, not as a gap.
        AddressCase{"v6_gap_of_one_group", "[::2:3:4:5:6:7:8]:1",
                    v6({0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 1), "[0:2:3:4:5:6:7:8]:1"},
        AddressCase{"v6_gap_at_end", "[fe80::]:1", v6({0xfe, 0x80}, 1), "[fe80::]:1"},
        AddressCase{"v6_run_at_end_written_out", "[fe80:0:0:0:0:0:0:0]:7", v6({0xfe, 0x80}, 7), "[fe80::]:7"},
        AddressCase{"v6_lower_case_no_leading_zeros", "[2001:0DB8::0A:00ff]:3",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0a, 0x00, 0xff}, 3),
                    "[2001:db8::a:ff]:3"},
        AddressCase{"v6_one_zero_group_stays", "[2001:db8:0:1:1:1:1:1]:4",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 4), "[2001:db8:0:1:1:1:1:1]:4"},
        AddressCase{"v6_longest_run_wins", "[2001:0:0:1:0:0:0:1]:5",
                    v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 5), "[2001:0:0:1::1]:5"},
        AddressCase{"v6_first_of_equal_runs", "[2001:db8:0:0:1:0:0:1]:6",
                    v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 6), "[2001:db8::1:0:0:1]:6"},
        AddressCase{"v6_mapped_v4", "[::ffff:192.0.2.1]:80",
                    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 80), "[::ffff:192.0.2.1]:80"},
        AddressCase{"v6_mapped_v4_in_hex_stays_dotted", "[::ffff:c000:201]:9",
                    v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 9), "[::ffff:192.0.2.1]:9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NotAnAddressCase {
  const char* name;
  const char* text;
};

void PrintTo(const NotAnAddressCase& c, std::ostream* os) { *os << c.name; }

class NotAnAddress : public zol::test::TempHome, public ::testing::WithParamInterface<NotAnAddressCase> {};

// Only IP socket addresses: no names to look up, nothing around or between.
TEST_P(NotAnAddress, ParsesToNothing) {
  EXPECT_EQ(parse_socket_address(GetParam().text), std::nullopt) << GetParam().text;
}

// Several cases sit just past a limit. 65536 would become port 0 if cut to 16 bits, and
// 18446744073709551617 is 2^64 + 1, which would wrap to port 1 in 64-bit arithmetic.
// "1:2:3:4:5:6:7::8" already has eight groups, so its gap stands for none. A dotted tail fills two
// groups, so seven groups before it make nine.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotAnAddress,
    ::testing::Values(
        NotAnAddressCase{"host_name", "localhost:40123"}, NotAnAddressCase{"dns_name", "owl.example:80"},
        NotAnAddressCase{"empty", ""}, NotAnAddressCase{"missing_port", "127.0.0.1"},
        NotAnAddressCase{"empty_port", "127.0.0.1:"}, NotAnAddressCase{"v6_missing_port", "[::1]"},
        NotAnAddressCase{"v6_port_without_colon", "[::1]40123"}, NotAnAddressCase{"port_too_large", "127.0.0.1:65536"},
        NotAnAddressCase{"port_overflowing", "127.0.0.1:18446744073709551617"},
        NotAnAddressCase{"port_signed", "127.0.0.1:+80"}, NotAnAddressCase{"port_negative", "127.0.0.1:-1"},
        NotAnAddressCase{"blank_before_port", "127.0.0.1 :80"}, NotAnAddressCase{"trailing_blank", "127.0.0.1:80 "},
        NotAnAddressCase{"leading_blank", " 127.0.0.1:80"}, NotAnAddressCase{"v4_part_too_large", "256.0.0.1:80"},
        NotAnAddressCase{"v4_three_parts", "127.0.1:80"}, NotAnAddressCase{"v4_five_parts", "1.2.3.4.5:80"},
        NotAnAddressCase{"v4_leading_zero", "127.0.0.01:80"}, NotAnAddressCase{"v4_hex", "0x7f.0.0.1:80"},
        NotAnAddressCase{"v4_in_brackets", "[127.0.0.1]:80"}, NotAnAddressCase{"v6_without_brackets", "::1:40123"},
        NotAnAddressCase{"v6_two_gaps", "[1::2::3]:80"}, NotAnAddressCase{"v6_nine_groups", "[1:2:3:4:5:6:7:8:9]:80"},
        NotAnAddressCase{"v6_gap_of_nothing", "[1:2:3:4:5:6:7::8]:80"},
        NotAnAddressCase{"v6_group_too_long", "[12345::]:80"}, NotAnAddressCase{"v6_lone_leading_colon", "[:1::]:80"},
        NotAnAddressCase{"v6_lone_trailing_colon", "[1::2:]:80"}, NotAnAddressCase{"v6_zone", "[fe80::1%1]:80"},
        NotAnAddressCase{"v6_bad_v4_tail", "[::1.2.3]:80"},
        NotAnAddressCase{"v6_v4_tail_too_long", "[1:2:3:4:5:6:7:1.2.3.4]:80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoopbackCase {
  const char* text;
  bool loopback;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.text; }

class Listener : public zol::test::TempHome, public ::testing::WithParamInterface<LoopbackCase> {};

// Nothing is bound for an address outside loopback, so no test ever listens
// where another machine could reach it.
TEST_P(Listener, BindsLoopbackOnly) {
  const SocketAddress address = address_of(GetParam().text);
  EXPECT_EQ(is_loopback(address), GetParam().loopback);
  // Loopback addresses are only classified here; the tests further down bind them.
  if (GetParam().loopback) return;
  const auto listener = TcpListener::bind(address);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::errc::address_not_available);
}

INSTANTIATE_TEST_SUITE_P(Cases, Listener,
                         ::testing::Values(LoopbackCase{"127.0.0.1:0", true}, LoopbackCase{"127.255.255.254:0", true},
                                           LoopbackCase{"[::1]:0", true}, LoopbackCase{"0.0.0.0:0", false},
                                           LoopbackCase{"192.0.2.1:0", false}, LoopbackCase{"126.255.255.255:0", false},
                                           LoopbackCase{"128.0.0.1:0", false}, LoopbackCase{"[::]:0", false},
                                           LoopbackCase{"[::2]:0", false}, LoopbackCase{"[::ffff:127.0.0.1]:0", false},
                                           LoopbackCase{"[2001:db8::1]:0", false}));

// A listener with one accepted connection: `client` connected, `server` accepted.
struct Connection {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

// Fills `skip` only when an IPv6 bind fails for lack of the address or family, and leaves it
// untouched otherwise, so pass it in empty. Use it with loopback addresses only: the refusal of an
// outside address carries the same error code and would read as missing IPv6.
std::expected<TcpListener, std::error_code> bind_or_skip_reason(std::string_view text, std::string& skip) {
  auto listener = TcpListener::bind(address_of(text));
  if (!listener && text.starts_with('[') &&
      (listener.error() == std::errc::address_not_available ||
       listener.error() == std::errc::address_family_not_supported)) {
    skip = "no IPv6 loopback on this machine: " + listener.error().message();
  }
  return listener;
}

// One thread can connect first and accept afterwards, because the OS completes the connection in
// the listener's queue. The address comes from local_address(), since the port asked for is 0. A
// missing IPv6 loopback throws here and does not skip.
Connection connected(std::string_view text = "127.0.0.1:0") {
  Connection c;
  std::string skip;
  auto listener = bind_or_skip_reason(text, skip);
  if (!listener) throw std::runtime_error("bind: " + listener.error().message());
  c.listener = std::move(*listener);
  auto client = connect(c.listener.local_address(), 5s);
  if (!client) throw std::runtime_error("connect: " + client.error().message());
  c.client = std::move(*client);
  auto server = c.listener.accept(5s);
  if (!server) throw std::runtime_error("accept: " + server.error().message());
  c.server = std::move(*server);
  return c;
}

class Loopback : public zol::test::TempHome, public ::testing::WithParamInterface<const char*> {};

TEST_P(Loopback, AcceptedStreamCarriesBytesBothWaysAndSeesTheEnd) {
  std::string skip;
  auto listener = bind_or_skip_reason(GetParam(), skip);
  // Has to come before the assertion below, which would turn a machine without IPv6 into a
  // failure.
  if (!skip.empty()) GTEST_SKIP() << skip;
  // The message is evaluated only when the assertion fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(listener) << listener.error().message();
  const SocketAddress local = listener->local_address();
  const SocketAddress asked = address_of(GetParam());
  EXPECT_NE(local.port, 0);
  EXPECT_EQ(local.family, asked.family);
  EXPECT_EQ(local.bytes, asked.bytes);

  auto client = connect(local, 5s);
  ASSERT_TRUE(client) << client.error().message();
  auto server = listener->accept(5s);
  ASSERT_TRUE(server) << server.error().message();

  // The accepted stream is non-blocking underneath: with no time-out its
  // read must still wait for bytes that come later.
  std::thread writer([&] {
    // Gives the main thread time to enter its read before there is anything to take.
    std::this_thread::sleep_for(50ms);
    (void)client->write_all("hello");
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // terminates the whole program.
  EXPECT_EQ(read_exactly(*server, 5), "hello");
  writer.join();

  ASSERT_TRUE(server->write_all("back"));
  EXPECT_EQ(read_exactly(*client, 4), "back");

  client->close();
  char byte;
  // Everything sent was read above, so what is left is the orderly end: a successful read of 0
  // bytes, not an error.
  const auto end = server->read_some(std::span(&byte, 1));
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values("127.0.0.1:0", "[::1]:0"),
                         [](const auto& info) { return info.index == 0 ? std::string("v4") : std::string("v6"); });

class Waits : public zol::test::TempHome, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(Waits, AcceptWithoutACallerTimesOut) {
  auto listener = TcpListener::bind(address_of("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const auto start = std::chrono::steady_clock::now();
  const auto stream = listener->accept(GetParam());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::timed_out);
  // Allows 20 ms for coarse timers, so a 200 ms wait must last at least 180 ms. There is no upper
  // bound, as a busy machine may wake late. With 0 ms this check cannot fail and the error code is
  // what counts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, GetParam() - 20ms);
}

TEST_P(Waits, ReadFromASilentPeerTimesOut) {
  Connection c = connected();
  c.server.set_read_timeout(GetParam());
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  const auto n = c.server.read_some(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, GetParam() - 20ms);

  // The time-out goes along when the stream is moved. Should it not, the
  // peer's end after 3 s turns the endless wait into a failure.
  TcpStream moved = std::move(c.server);
  // Leaving the test destroys `closer` first, which requests a stop and joins. The stop token
  // wakes the wait, so a passing run does not last 3 s. The predicate stays false so that a
  // spurious wake-up does not close the client early. `c` is declared earlier and therefore
  // outlives the thread that uses it.
  std::jthread closer([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 3s, [] { return false; });
    c.client.close();
  });
  const auto again = moved.read_some(buffer);
  ASSERT_FALSE(again) << "read " << *again << " bytes: the read time-out was lost in the move";
  EXPECT_EQ(again.error(), std::errc::timed_out);
}

// 0 ms must mean "do not wait", although a zero socket receive time-out means waiting without
// limit to the OS.
INSTANTIATE_TEST_SUITE_P(Lengths, Waits, ::testing::Values(0ms, 200ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

using ReadSome = zol::test::TempHome;

TEST_F(ReadSome, ZeroWaitStillTakesBytesThatHaveArrived) {
  Connection c = connected();
  ASSERT_TRUE(c.client.write_all("abc"));
  const TcpStream* streams[] = {&c.server};
  // Waits until the bytes are there without taking them; otherwise the read with no wait could run
  // before they arrive.
  ASSERT_EQ(wait_readable(nullptr, streams, 5s).value().streams.size(), 1u);
  c.server.set_read_timeout(0ms);
  EXPECT_EQ(read_exactly(c.server, 3), "abc");
}

using WaitReadable = zol::test::TempHome;

// More streams than one select set holds on Windows (64), so a wait that
// quietly drops the rest would miss the ready ones at the end.
TEST_F(WaitReadable, ReportsExactlyTheStreamsWithSomethingToRead) {
  constexpr std::size_t count = 70;
  auto listener = TcpListener::bind(address_of("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  std::vector<TcpStream> clients;
  std::vector<TcpStream> servers;
  // Accepting right after each connect pairs clients[i] with servers[i], which the index checks
  // below rely on, and keeps the listener's queue short.
  for (std::size_t i = 0; i < count; ++i) {
    auto client = connect(listener->local_address(), 5s);
    ASSERT_TRUE(client) << i << ": " << client.error().message();
    auto server = listener->accept(5s);
    ASSERT_TRUE(server) << i << ": " << server.error().message();
    clients.push_back(std::move(*client));
    servers.push_back(std::move(*server));
  }
  std::vector<const TcpStream*> watched;
  // These pointers go into the vector's storage, so `servers` must not grow from here on.
  for (const auto& s : servers) watched.push_back(&s);
  // Sits at index 70 and must be passed over, not make the wait fail.
  const TcpStream never_opened;
  watched.push_back(&never_opened);

  auto none = wait_readable(&*listener, watched, 100ms);
  // Running out of time is a success with an empty result here, unlike accept and read_some, which
  // report timed_out.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->listener);
  EXPECT_TRUE(none->streams.empty());

  ASSERT_TRUE(clients[68].write_all("x"));
  clients[1].close();  // an end to read counts as ready
  servers[5].close();  // a closed stream never does
  auto ready = wait_readable(&*listener, watched, 5s);
  ASSERT_TRUE(ready) << ready.error().message();
  // Both may not show in the first wait; collect until they have.
  std::vector<std::size_t> seen = ready->streams;
  // At most 50 rounds of 100 ms, about 5 s. Nothing is read in between, so a ready stream is
  // reported again in each round, and the search keeps its index from being added twice.
  for (int round = 0; round < 50 && seen.size() < 2; ++round) {
    ready = wait_readable(&*listener, watched, 100ms);
    ASSERT_TRUE(ready);
    for (std::size_t i : ready->streams) {
      if (std::find(seen.begin(), seen.end(), i) == seen.end()) seen.push_back(i);
    }
  }
  // Index 68 may have been seen before index 1.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 68}));
  EXPECT_FALSE(ready->listener);

  auto late = connect(listener->local_address(), 5s);
  ASSERT_TRUE(late);
  // The connection is left unaccepted, which is what makes the listener ready. The empty list
  // shows that a listener can be waited for alone.
  const auto pending = wait_readable(&*listener, {}, 5s);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->listener);
}

TEST_F(WaitReadable, ResetCountsAsReadyAndReadsAsAnError) {
  zol::test::LoopbackPeer peer;
  auto client = connect(address_of(peer.address()), 5s);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(peer.accept_and_close(5s, zol::test::LoopbackPeer::Close::Reset));
  const TcpStream* streams[] = {&*client};
  const auto ready = wait_readable(nullptr, streams, 5s);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->streams, std::vector<std::size_t>{0});
  char byte;
  const auto n = client->read_some(std::span(&byte, 1));
  // Passes for an error and for an end of 0 bytes; only received data would fail.
  EXPECT_FALSE(n && *n > 0);
}

struct PiecesCase {
  const char* name;
  std::vector<std::string> pieces;
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> many_pieces() {
  // More pieces than one send takes, of sizes that make the OS stop inside
  // them, and empty ones between.
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) {
    // Every fifth piece is empty, and that test comes first, so 35 is empty too. 7, 14, 21 and 28
    // are 300 KiB each, and the rest have i * 37 bytes, up to 1443 for 39. The letter changes with
    // each piece, so swapped neighbours show up in the joined text.
    const std::size_t size = i % 5 == 0 ? 0 : (i % 7 == 0 ? std::size_t{300} << 10 : static_cast<std::size_t>(i) * 37);
    pieces.emplace_back(size, static_cast<char>('a' + i % 26));
  }
  return pieces;
}

class WritePieces : public ::testing::TestWithParam<PiecesCase> {};

// A text in pieces arrives as the pieces joined, whatever the OS takes at a
// time: a reader slower than the writer makes the sends stop part-way.
TEST_P(WritePieces, ArriveJoinedInOrder) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  auto& [writer, reader] = *pair;
  std::string expected;
  std::vector<std::string_view> views;
  for (const auto& piece : GetParam().pieces) {
    expected += piece;
    // The views point into the test parameter's strings, which GoogleTest keeps alive beyond the
    // write.
    views.emplace_back(piece);
  }
  std::string got;
  // Reading needs its own thread: once the OS buffers are full, writing over a megabyte waits
  // until somebody takes bytes out.
  std::thread read([&] {
    // Ends the loop, and so lets the join return, if the writer stalls.
    reader.set_read_timeout(30s);
    char buffer[4096];
    for (;;) {
      const auto n = reader.read_some(std::span(buffer));
      if (!n || *n == 0) break;
      got.append(buffer, *n);
      // Full reads of 4096 bytes keep a total divisible by 8 divisible by 8, so the pauses can
      // follow one another and let the buffers fill.
      if (got.size() % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(writer.write_all(views));
  // Gives the reader its end of stream; without it the join would last until the 30 s time-out.
  // `got` is looked at only after the join, when no other thread writes it.
  writer.close();
  read.join();
  EXPECT_EQ(got.size(), expected.size());
  // Compared as a bool so that a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(got == expected);
}

// "none" and "only_empty" must succeed without sending a byte, and the reader then sees just the
// end.
INSTANTIATE_TEST_SUITE_P(Cases, WritePieces,
                         ::testing::Values(PiecesCase{"none", {}}, PiecesCase{"only_empty", {"", ""}},
                                           PiecesCase{"empty_between", {"a", "", "bc", ""}},
                                           PiecesCase{"many_and_large", many_pieces()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
