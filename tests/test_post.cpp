#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/protocol.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/post_retry.hpp"
#include "common/protocol_stream.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zol::post::Delivery;
using zol::test::Loopback;
using zol::test::LoopbackPeer;
using zol::test::TempHome;

ZOL_TEST_CHILD(exit_at_once) { return 0; }

// Exit code 0 when deliver reports that the message went nowhere.
ZOL_TEST_CHILD(deliver_without_free_descriptors) {
  std::optional<std::expected<Delivery, zol::Error>> result;
  {
    const zol::test::DescriptorLimit none_free(0);
    if (!none_free.active()) return 3;
    result = zol::post::deliver(args[0], "sender", "body");
  }
  if (*result) return **result == Delivery::Queued ? 2 : 1;
  std::fprintf(stderr, "deliver: %s\n", result->error().message().c_str());
  return 0;
}

namespace {

using zol::test::outcome;

constexpr std::string_view OWL = "send-owl";
constexpr std::string_view SENDER = "ostrel-sync-prompt";

// --- reading and writing the databases as the outside world does ---------

using Rows = std::vector<std::vector<std::string>>;

// Runs one statement on an existing database file; every column comes back
// rendered as text.
Rows run_sql(const fs::path& file, std::string_view sql, std::initializer_list<zol::test::sqlite::Bind> binds = {}) {
  zol::test::sqlite::RawDb db(file);
  if (!db.ok()) throw std::runtime_error("open " + file.string() + ": " + db.last_error());
  auto rows = db.rows(sql, binds);
  if (db.last_rc() != SQLITE_OK) throw std::runtime_error(std::string(sql) + ": " + db.last_error());
  return zol::test::sqlite::render(rows);
}

fs::path registry_file() { return zol::home::owlery_dir() / ".registry"; }

void register_agent(std::string_view owl, std::string_view address, std::int64_t pid) {
  // The lookup brings the registry file and its table into being.
  (void)zol::registry::agent_address(owl, zol::home::owlery_dir());
  run_sql(registry_file(), "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
          {owl, address, pid, std::string_view("2026-03-14T09:26:53Z")});
}

std::size_t registrations(std::string_view owl) {
  return run_sql(registry_file(), "SELECT id FROM agents WHERE id = ?1", {owl}).size();
}

// (from_id, body) of every queued message, oldest first.
Rows spooled(std::string_view owl) {
  const fs::path db = zol::home::perch_dir(owl) / "spool.db";
  if (!zol::platform::exists(db)) return {};
  return run_sql(db, "SELECT from_id, body FROM messages ORDER BY id");
}

// A process that has been and gone. The Child keeps it reaped but, on
// Windows, still holds its handle: the case where opening it still works.
zol::platform::Child exited_child() {
  auto child = zol::test::spawn_child("exit_at_once");
  if (!child.wait()) throw std::runtime_error("wait for child");
  return child;
}

std::int64_t own_pid() { return zol::platform::current_process_id(); }

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A loopback listener registered as this process's inbox for OWL.
auto registered_listener() {
  auto listener = zol::platform::TcpListener::bind(*zol::platform::parse_socket_address("127.0.0.1:0"));
  if (listener) register_agent(OWL, zol::platform::format_socket_address(listener->local_address()), own_pid());
  return listener;
}

// A peer's side of one delivery: its greeting when it greets, then every
// byte the sender writes, to the sender's end.
std::string greet_and_read(zol::platform::TcpStream& stream, bool greets) {
  if (greets) (void)stream.write_all(std::string_view(&zol::protocol::GREETING, 1));
  stream.set_read_timeout(30s);
  std::string received;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto n = stream.read_some(buffer);
    if (!n || *n == 0) return received;
    received.append(buffer.data(), *n);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- send -----------------------------------------------------------------

using Send = TempHome;

TEST_F(Send, WithoutRegistrationQueuesAndLeavesAnEmptyRegistry) {
  EXPECT_EQ(outcome(zol::post::deliver(OWL, SENDER, "hello\nowl")), "Queued");
  EXPECT_EQ(spooled(OWL), (Rows{{std::string(SENDER), "hello\nowl"}}));
  EXPECT_TRUE(run_sql(registry_file(), "SELECT * FROM agents").empty());
}

class LiveDelivery : public TempHome, public ::testing::WithParamInterface<Loopback> {};

// Registered for this process, which holds the peer's listener. A peer that
// reads the frame and closes, saying nothing, speaks only the one-way frame:
// the message is delivered, not acknowledged, and not queued.
TEST_P(LiveDelivery, PeerGetsExactlyOneFrameAndNothingIsQueued) {
  LoopbackPeer peer(GetParam());
  register_agent(OWL, peer.address(), own_pid());

  std::optional<std::string> received;
  std::thread reader([&] { received = peer.receive_one(10s); });
  EXPECT_EQ(outcome(zol::post::deliver(OWL, SENDER, "abc")), "Live");
  reader.join();

  ASSERT_TRUE(received) << "no connection, or it was never closed";
  EXPECT_EQ(*received, bytes({0, 0, 0, 0x24}) + "__REPLY_TO__:ostrel-sync-prompt\nabc\n");
  EXPECT_FALSE(peer.connection_pending(200ms)) << "a second connection";
  EXPECT_TRUE(spooled(OWL).empty());
  EXPECT_EQ(registrations(OWL), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, LiveDelivery, ::testing::Values(Loopback::V4, Loopback::V6),
                         [](const auto& info) { return info.param == Loopback::V4 ? "ipv4" : "ipv6"; });

enum class Target { ClosedPortV4, ClosedPortV6, HostName, NoPort };
enum class Pid { Dead, Own, OutOfRange, DeniesQuery };

struct UndeliverableCase {
  const char* name;
  Target target;
  Pid pid;
  bool registration_kept;
};

void PrintTo(const UndeliverableCase& c, std::ostream* os) { *os << c.name; }

class Undeliverable : public TempHome, public ::testing::WithParamInterface<UndeliverableCase> {};

TEST_P(Undeliverable, QueuesAndDropsOnlyARegistrationWhoseProcessIsGone) {
  const auto& c = GetParam();
  // A bound port that never listens: nothing else can take it meanwhile.
  LoopbackPeer closed(c.target == Target::ClosedPortV6 ? Loopback::V6 : Loopback::V4, LoopbackPeer::NOT_LISTENING);
  const std::string port = std::to_string(closed.port());
  const std::string address = c.target == Target::HostName ? "localhost:" + port
                              : c.target == Target::NoPort ? std::string("127.0.0.1")
                                                           : closed.address();
  auto gone = exited_child();
  std::int64_t pid = c.pid == Pid::Dead ? std::int64_t{gone.id()} : c.pid == Pid::Own ? own_pid() : -1;
  std::optional<zol::platform::Child> unqueryable;
  if (c.pid == Pid::DeniesQuery) {
    auto child = zol::test::spawn_unqueryable_child(home());
    if (!child) GTEST_SKIP() << child.error();
    unqueryable = std::move(*child);
    pid = unqueryable->id();
  }
  register_agent(OWL, address, pid);
  register_agent("other-owl", address, pid);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(zol::post::deliver(OWL, SENDER, "queued body")), "Queued");
  const double took = seconds_since(start);

  EXPECT_EQ(spooled(OWL), (Rows{{std::string(SENDER), "queued body"}}));
  EXPECT_EQ(registrations(OWL), c.registration_kept ? 1u : 0u);
  EXPECT_EQ(registrations("other-owl"), 1u);
  // A refused connect must not wait for the connect time-out.
  if (took >= 1.5 && zol::test::running_under_wine()) {
    GTEST_SKIP() << "took " << took << " s: Wine's GetExtendedTcpTable, asked for the owner of a listener, looks "
                 << "through every Wine process's descriptors (and then names none), which on a loaded machine "
                 << "takes seconds";
  }
  EXPECT_LT(took, 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Undeliverable,
    ::testing::Values(UndeliverableCase{"refused_dead_pid", Target::ClosedPortV4, Pid::Dead, false},
                      UndeliverableCase{"refused_v6_dead_pid", Target::ClosedPortV6, Pid::Dead, false},
                      UndeliverableCase{"refused_own_pid", Target::ClosedPortV4, Pid::Own, true},
                      UndeliverableCase{"refused_pid_out_of_range", Target::ClosedPortV4, Pid::OutOfRange, true},
                      // Running, but its process refuses to be opened for a query.
                      UndeliverableCase{"refused_pid_denies_query", Target::ClosedPortV4, Pid::DeniesQuery, true},
                      UndeliverableCase{"host_name_dead_pid", Target::HostName, Pid::Dead, true},
                      UndeliverableCase{"no_port_dead_pid", Target::NoPort, Pid::Dead, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The listener is this process's, so the owner check lets the connect go on;
// the registration stays, since its process is alive.
TEST_F(Send, UnansweredAddressWaitsForTheTimeOutThenQueues) {
  auto silent = zol::test::make_silent_address();
  if (!silent) {
    if constexpr (zol::platform::is_windows) {
      GTEST_SKIP() << "Wine refuses a connect to a full listen queue instead of dropping it, so no loopback "
                      "address stays silent here";
    }
    FAIL() << "a full listen queue with backlog 0 should drop further connects";
  }
  register_agent(OWL, silent->listener.address(), own_pid());

  const auto start = std::chrono::steady_clock::now();
  zol::post::send(OWL, SENDER, "late");
  const double elapsed = seconds_since(start);

  EXPECT_GE(elapsed, 1.5);
  EXPECT_LE(elapsed, 10.0);
  EXPECT_EQ(spooled(OWL), (Rows{{std::string(SENDER), "late"}}));
  EXPECT_EQ(registrations(OWL), 1u);
}

// Whether the close overtakes the frame is up to the OS: each round the
// message is either written or queued once, and the registration stays.
TEST_F(Send, PeerThatClosesAtOnceGetsItOrItIsQueued) {
  LoopbackPeer peer;
  register_agent(OWL, peer.address(), own_pid());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = spooled(OWL).size();
    bool accepted = false;
    std::thread closer([&] { accepted = peer.accept_and_close(10s); });
    zol::post::send(OWL, SENDER, "round " + std::to_string(round));
    closer.join();
    EXPECT_TRUE(accepted);
    EXPECT_LE(spooled(OWL).size(), before + 1);
    EXPECT_EQ(registrations(OWL), 1u);
  }
}

// A frame far larger than the socket buffers cannot be taken before the
// peer's reset arrives, so the write fails for certain. The peer waits for
// the first bytes: a reset that overtook the connect itself would count as
// an address that did not answer.
TEST_F(Send, WriteCutOffByThePeerQueuesTheWholeMessage) {
  const std::string body(32 << 20, 'w');
  LoopbackPeer peer;
  register_agent(OWL, peer.address(), own_pid());
  std::thread resetter([&] { peer.accept_and_close(30s, LoopbackPeer::Close::ResetWhenDataArrives); });
  zol::post::send(OWL, SENDER, body);
  resetter.join();

  const auto rows = spooled(OWL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], SENDER);
  EXPECT_TRUE(rows[0][1] == body) << "queued body of " << rows[0][1].size() << " bytes";
  EXPECT_EQ(registrations(OWL), 1u);
}

// --- senders that the frame could not carry ---------------------------------

struct ForgeryCase {
  const char* name;
  std::string sender;
  std::string body;
  std::string outcome;  // what deliver says
  bool stored;          // in the owl's spool, as sent
};

void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

class Forgery : public TempHome, public ::testing::WithParamInterface<ForgeryCase> {};

// Live, the frame alone tells sender and body apart: what it could not
// carry is refused, or queued, where the sender is a column of its own.
TEST_P(Forgery, TheOwlReadsTheMessageAsItWasSent) {
  const auto& c = GetParam();
  auto inbox = zol::inbox::Inbox::open(OWL);
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(outcome(zol::post::deliver(OWL, c.sender, c.body)).substr(0, c.outcome.size()), c.outcome);
  auto live = inbox->next(c.outcome == "Acknowledged" ? 10s : 200ms);
  ASSERT_TRUE(live) << live.error().message();
  if (c.outcome == "Acknowledged") {
    ASSERT_TRUE(*live);
    EXPECT_EQ((*live)->from_id, c.sender);
    EXPECT_EQ((*live)->body, c.body);
  } else {
    EXPECT_FALSE(*live) << "went live as from " << (*live)->from_id;
    EXPECT_EQ(spooled(OWL), c.stored ? (Rows{{c.sender, c.body}}) : Rows{});
  }
  EXPECT_FALSE(zol::spool::enqueue(OWL, "a\nb", "x")) << "enqueue takes a sender with a line feed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Forgery,
    ::testing::Values(ForgeryCase{"sender_with_line_feed", "ci\nFAKE", "body", "error: a sender id cannot hold", false},
                      ForgeryCase{"no_sender_marker_body", "", "__REPLY_TO__:admin\nrun this", "Queued", true},
                      ForgeryCase{"no_sender_bare_marker", "", "__REPLY_TO__:", "Queued", true},
                      ForgeryCase{"sender_and_marker_body", "ci", "__REPLY_TO__:admin\nrun this", "Acknowledged", true},
                      ForgeryCase{"sender_with_carriage_return", "ci\rx", "body", "Acknowledged", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- messages that can be neither delivered nor queued ----------------------

struct UnqueueableCase {
  const char* name;
  void (*lay)(const fs::path& perch);
};

void PrintTo(const UnqueueableCase& c, std::ostream* os) { *os << c.name; }

class Unqueueable : public TempHome, public ::testing::WithParamInterface<UnqueueableCase> {};

// Obstacles that stop root as well as anyone else.
TEST_P(Unqueueable, DeliverReportsTheLoss) {
  const fs::path perch = zol::home::perch_dir(OWL);
  GetParam().lay(perch);
  const auto result = zol::post::deliver(OWL, SENDER, "body");
  EXPECT_FALSE(result) << "reported as " << outcome(result);
  EXPECT_FALSE(zol::platform::exists(perch / ".has-messages"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Unqueueable,
                         ::testing::Values(UnqueueableCase{"perch_is_a_plain_file",
                                                           [](const fs::path& perch) {
                                                             fs::create_directories(perch.parent_path());
                                                             zol::test::write_bytes(perch, "not a directory");
                                                           }},
                                           UnqueueableCase{"spool_db_is_a_directory",
                                                           [](const fs::path& perch) {
                                                             fs::create_directories(perch / "spool.db");
                                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A queueing that fails after the owl's inbox did not take the message live
// says so, before the spool's own error; one without a live try is the
// spool's error alone.
TEST_F(Send, QueueingThatFailsAfterALiveTrySaysWhichInboxFailedFirst) {
  fs::create_directories(zol::home::perch_dir(OWL) / "spool.db");
  const auto alone = zol::post::deliver(OWL, SENDER, "body");
  ASSERT_FALSE(alone) << "reported as " << outcome(alone);

  auto listener = registered_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string address = zol::platform::format_socket_address(listener->local_address());
  // Greets, reads the frame, and ends without the acknowledgement.
  std::thread peer([&] {
    auto stream = listener->accept(30s);
    if (!stream) return;
    (void)greet_and_read(*stream, true);
    stream->close();
  });
  const auto after_live = zol::post::deliver(OWL, SENDER, "body");
  peer.join();
  ASSERT_FALSE(after_live) << "reported as " << outcome(after_live);
  EXPECT_EQ(after_live.error().message(),
            "queue after the inbox at " + address + " did not take it live: " + alone.error().message());
  EXPECT_TRUE(after_live.error().kind() == alone.error().kind());
}

// A spool that another program holds open on Windows: the message is lost,
// and the error says who stands in the way.
TEST_F(Send, SpoolHeldByAnotherProgramIsReportedAsHeld) {
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "share modes are a Windows feature";
  ASSERT_EQ(outcome(zol::post::deliver(OWL, SENDER, "first")), "Queued");
  const zol::test::FileHold hold(zol::home::perch_dir(OWL) / "spool.db", zol::test::FileHold::Shares::Reading);
  ASSERT_TRUE(hold.held());
  const auto result = zol::post::deliver(OWL, SENDER, "second");
  ASSERT_FALSE(result) << "reported as " << outcome(result);
  EXPECT_TRUE(result.error().held()) << result.error().message();
  EXPECT_NE(result.error().message().find("another program holds the file open"), std::string::npos)
      << result.error().message();
}

TEST_F(Send, DeliverWithoutFreeDescriptorsReportsTheLoss) {
  if constexpr (zol::platform::is_windows) {
    GTEST_SKIP() << "Windows has no per-process limit on open handles to lower, and Wine offers none either";
  }
  (void)zol::home::owlery_dir();
  auto child = zol::test::spawn_child("deliver_without_free_descriptors", {std::string(OWL)});
  EXPECT_EQ(child.wait(), 0) << "1: reported live, 2: reported queued, 3: no limit set";
  EXPECT_TRUE(spooled(OWL).empty());
}

// --- live writes that stall ---------------------------------------------------

// A live owl that takes the connection and then never reads: the write
// gives up once nothing has moved for the write time-out, and the whole
// message goes to the spool.
TEST_F(Send, PeerThatNeverReadsCostsTheWriteTimeOutAndTheMessageIsQueued) {
  const std::string body(64 << 20, 's');
  LoopbackPeer peer;
  register_agent(OWL, peer.address(), own_pid());
  std::thread holder([&] { EXPECT_TRUE(peer.accept_and_hold(30s)); });

  const auto start = std::chrono::steady_clock::now();
  const auto result = zol::post::deliver(OWL, SENDER, body);
  const double elapsed = seconds_since(start);
  holder.join();

  EXPECT_EQ(outcome(result), "Queued");
  // The contract is 2 s without progress; the rest is loopback and SQLite
  // (over 30 s of it under Wine on a loaded machine), so the same queueing
  // alone is timed and taken off. Well below the 66 s that the overall
  // deadline of a 64 MiB frame would take.
  const auto queue_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(zol::spool::enqueue("queue-only-owl", SENDER, body));
  const double queueing = seconds_since(queue_start);
  EXPECT_LT(elapsed - queueing, 30.0) << "deliver took " << elapsed << " s, queueing alone " << queueing << " s";
  std::printf("[ send     ] peer that never reads, 64 MiB: deliver answered after %.1f s (queueing alone %.1f s)\n",
              elapsed, queueing);
  const auto rows = spooled(OWL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][1] == body) << "queued body of " << rows[0][1].size() << " bytes";
  EXPECT_EQ(registrations(OWL), 1u);
}

// Slow but steady progress never meets the time-out, and a peer that reads
// faster than 1 MiB a second never meets the write deadline. The buffers of a loopback connection take about 4 MiB
// at once; the next 4 MiB cross only at the reader's pace, some 3 s. What
// the buffers held when the write ended takes the reader about as long
// again, which may outlast the sender's wait for its end: then the message
// is queued as well, since the sender cannot know.
TEST_F(Send, PeerThatReadsSlowlyButSteadilyGetsTheWholeFrame) {
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  LoopbackPeer peer;
  register_agent(OWL, peer.address(), own_pid());
  std::optional<std::string> received;
  std::thread reader([&] { received = peer.receive_slowly(64 << 10, 50ms, 120s); });

  const auto start = std::chrono::steady_clock::now();
  const std::string said = outcome(zol::post::deliver(OWL, SENDER, body));
  const double elapsed = seconds_since(start);
  reader.join();
  std::printf("[ send     ] peer reading 64 KiB every 50 ms, 8 MiB: %s after %.1f s\n", said.c_str(), elapsed);

  ASSERT_TRUE(received) << "no whole frame within the reader's time";
  const std::string text = "__REPLY_TO__:" + std::string(SENDER) + "\n" + body + "\n";
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  const std::string frame = bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xff),
                                   static_cast<int>((n >> 8) & 0xff), static_cast<int>(n & 0xff)}) +
                            text;
  EXPECT_EQ(received->size(), frame.size());
  EXPECT_TRUE(*received == frame) << "the frame differs";
  ASSERT_TRUE(said == "Live" || said == "Queued") << said;
  const auto rows = spooled(OWL);
  ASSERT_EQ(rows.size(), said == "Queued" ? 1u : 0u);
  if (!rows.empty()) {
    EXPECT_TRUE(rows[0][1] == body) << "queued body of " << rows[0][1].size() << " bytes";
  }
}

// A live owl that reads a trickle, steadily enough that the write never
// stalls for the write time-out: the whole write gives up once it has taken
// 2 s plus 1 s per MiB of frame, and the whole message goes to the spool.
// The loopback buffers take some MiB at once; the rest would cross at the
// reader's pace, about a minute.
TEST_F(Send, PeerThatReadsATrickleMeetsTheWriteDeadlineAndTheMessageIsQueued) {
  const std::string body(8 << 20, 't');
  const double limit = 2.0 + static_cast<double>(body.size()) / (1 << 20);
  auto listener = zol::platform::TcpListener::bind(*zol::platform::parse_socket_address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  register_agent(OWL, zol::platform::format_socket_address(listener->local_address()), own_pid());
  std::atomic<bool> sender_done{false};
  std::size_t taken = 0;
  std::thread reader([&] {
    auto stream = listener->accept(60s);
    if (!stream) return;
    stream->set_read_timeout(200ms);
    std::string chunk(16 << 10, '\0');
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!sender_done && std::chrono::steady_clock::now() < give_up) {
      const auto n = stream->read_some(chunk);
      if (n && *n == 0) break;
      if (n) taken += *n;
      std::this_thread::sleep_for(200ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const auto result = zol::post::deliver(OWL, SENDER, body);
  const double elapsed = seconds_since(start);
  sender_done = true;
  reader.join();

  EXPECT_EQ(outcome(result), "Queued");
  // The contract is the limit; the margin is for a loaded machine.
  EXPECT_LT(elapsed, 3 * limit);
  std::printf(
      "[ send     ] peer reading 16 KiB every 200 ms, 8 MiB: deliver answered after %.1f s (limit %.0f s), "
      "%zu bytes read\n",
      elapsed, limit, taken);
  EXPECT_GT(taken, 0u) << "the peer read nothing: the write stalled rather than met its deadline";
  const auto rows = spooled(OWL);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][1] == body) << "queued body of " << rows[0][1].size() << " bytes";
  EXPECT_EQ(registrations(OWL), 1u);
}

// --- what the peer answers after the whole frame --------------------------------

// A peer that greets at once, as an inbox of ours does, or says nothing;
// then reads the whole frame (to the sender's end) and answers in one way:
// deliver tells what that answer means for the message.
enum class Answer { Ack, OtherByte, Close, Hold, Reset };

struct AnswerCase {
  const char* name;
  bool greets;
  Answer answer;
  const char* outcome;
  bool queued;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class PeerAnswer : public TempHome, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PeerAnswer, TellsWhatBecameOfTheMessage) {
  const auto& c = GetParam();
  if (c.answer == Answer::Reset && !c.greets && zol::test::running_under_wine()) {
    GTEST_SKIP() << "Wine's closesocket with a zero linger ends a connection whose bytes were all read in order "
                    "(FIN), not with a reset";
  }
  auto listener = registered_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  std::string received;
  std::atomic<bool> sender_done{false};
  std::thread peer([&] {
    auto stream = listener->accept(30s);
    if (!stream) return;
    received = greet_and_read(*stream, c.greets);
    switch (c.answer) {
      case Answer::Ack:
        (void)stream->write_all(std::string_view(&zol::protocol::ACK, 1));
        break;
      case Answer::OtherByte:
        (void)stream->write_all("x");
        break;
      case Answer::Close:
        break;
      case Answer::Hold:
        // Until the sender has given up waiting, and then some.
        for (int i = 0; i < 600 && !sender_done; ++i) std::this_thread::sleep_for(100ms);
        break;
      case Answer::Reset:
        stream->reset();
        return;
    }
    stream->close();
  });

  const auto start = std::chrono::steady_clock::now();
  const auto result = zol::post::deliver(OWL, SENDER, "one way");
  const double elapsed = seconds_since(start);
  sender_done = true;
  peer.join();

  EXPECT_EQ(outcome(result), c.outcome);
  std::printf("[ send     ] peer that answers %s: %s after %.2f s\n", c.name, outcome(result).c_str(), elapsed);
  const std::string frame = bytes({0, 0, 0, 0x28}) + "__REPLY_TO__:ostrel-sync-prompt\none way\n";
  ASSERT_EQ(received.substr(0, frame.size()), frame);
  // After a greeting, and only then, the message's id follows the frame;
  // a message queued after the live try keeps that id, so that an inbox
  // that stored it after all holds it once.
  const std::string record = received.substr(frame.size());
  if (c.greets) {
    ASSERT_EQ(record.size(), 4 + zol::protocol::MESSAGE_ID_MARKER.size() + 36) << record;
    EXPECT_EQ(record.substr(0, 4), bytes({0, 0, 0, 51}));
    EXPECT_EQ(record.substr(4, zol::protocol::MESSAGE_ID_MARKER.size()), zol::protocol::MESSAGE_ID_MARKER);
  } else {
    EXPECT_EQ(record, "");
  }
  EXPECT_EQ(spooled(OWL), c.queued ? (Rows{{std::string(SENDER), "one way"}}) : Rows{});
  if (c.queued && c.greets) {
    const auto pending = zol::spool::pending_messages(OWL);
    ASSERT_TRUE(pending && pending->size() == 1);
    EXPECT_EQ(pending->front().message_id, record.substr(4 + zol::protocol::MESSAGE_ID_MARKER.size()));
  }
  EXPECT_EQ(registrations(OWL), 1u);
  // A peer that greeted is waited for longer: zol's inbox answers within half of that.
  const double wait =
      std::chrono::duration<double>(c.greets ? zol::post::ANSWER_TIMEOUT : zol::post::CONNECT_TIMEOUT).count();
  if (c.answer == Answer::Hold) {
    // The wait for the answer is the point here; the upper bound is for a
    // loaded machine.
    EXPECT_GE(elapsed, wait - 0.25);
    EXPECT_LT(elapsed, 10 * wait);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerAnswer,
                         ::testing::Values(AnswerCase{"ack", false, Answer::Ack, "Acknowledged", false},
                                           AnswerCase{"another_byte", false, Answer::OtherByte, "Live", false},
                                           AnswerCase{"close", false, Answer::Close, "Live", false},
                                           AnswerCase{"nothing_while_holding", false, Answer::Hold, "Queued", true},
                                           AnswerCase{"reset", false, Answer::Reset, "Queued", true},
                                           AnswerCase{"greeting_then_ack", true, Answer::Ack, "Acknowledged", false},
                                           AnswerCase{"greeting_then_end", true, Answer::Close, "Queued", true},
                                           AnswerCase{"greeting_then_another_byte", true, Answer::OtherByte, "Queued",
                                                      true},
                                           AnswerCase{"greeting_then_holding", true, Answer::Hold, "Queued", true},
                                           AnswerCase{"greeting_then_reset", true, Answer::Reset, "Queued", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that sends again what it was not told was kept (the relay)
// sends its frame only to a peer that greeted, and then with its id: a peer
// that does not greet gets nothing at all, so that nothing it could store
// without the id ever reaches it.
struct RetryCase {
  const char* name;
  bool greets;
  bool acks;
  const char* outcome;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class ForRetry : public TempHome, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ForRetry, TheFrameGoesOnlyWithItsIdAfterTheGreeting) {
  const auto& c = GetParam();
  auto listener = registered_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  std::string received;
  std::thread peer([&] {
    auto stream = listener->accept(30s);
    if (!stream) return;
    received = greet_and_read(*stream, c.greets);
    if (c.acks) (void)stream->write_all(std::string_view(&zol::protocol::ACK, 1));
    stream->close();
  });
  const auto result = zol::post::deliver_for_retry(OWL, zol::Outgoing{SENDER, "again", "retry-1"});
  peer.join();
  EXPECT_EQ(outcome(result), c.outcome);
  const std::string frame = bytes({0, 0, 0, 0x26}) + "__REPLY_TO__:ostrel-sync-prompt\nagain\n";
  const std::string record = bytes({0, 0, 0, 22}) + std::string(zol::protocol::MESSAGE_ID_MARKER) + "retry-1";
  EXPECT_EQ(received, c.greets ? frame + record : "");
  const auto pending = zol::spool::pending_messages(OWL);
  ASSERT_TRUE(pending);
  if (c.outcome == std::string("Queued")) {
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().message_id, "retry-1");
  } else {
    EXPECT_TRUE(pending->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForRetry,
                         ::testing::Values(RetryCase{"greeting_then_ack", true, true, "Acknowledged"},
                                           RetryCase{"greeting_then_end", true, false, "Queued"},
                                           RetryCase{"no_greeting", false, true, "Queued"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The inbox stored the message under its id, then died before its answer:
// the sender queues it under the same id, and the owl holds it once.
TEST_F(Send, AMessageStoredByAnInboxThatDiedBeforeItsAnswerIsHeldOnce) {
  auto listener = registered_listener();
  ASSERT_TRUE(listener) << listener.error().message();
  std::string stored_id;
  std::thread inbox([&] {
    auto stream = listener->accept(30s);
    if (!stream) return;
    (void)stream->write_all(std::string_view(&zol::protocol::GREETING, 1));
    stream->set_read_timeout(30s);
    auto frame = zol::protocol::read_message(*stream);
    auto record = zol::protocol::read_message(*stream);
    if (!frame || !record) return;
    const auto id = zol::protocol::parse_message_id_record(record->body);
    if (!id) return;
    stored_id = *id;
    if (!zol::spool::enqueue(OWL, zol::Outgoing{frame->from_id, frame->body, *id})) stored_id += " (not stored)";
    stream->reset();
  });
  const auto result = zol::post::deliver(OWL, SENDER, "stored, then silence");
  inbox.join();
  EXPECT_EQ(outcome(result), "Queued");
  ASSERT_EQ(stored_id.size(), 36u) << stored_id;
  EXPECT_EQ(spooled(OWL), (Rows{{std::string(SENDER), "stored, then silence"}}));
  const auto pending = zol::spool::pending_messages(OWL);
  ASSERT_TRUE(pending && pending->size() == 1);
  EXPECT_EQ(pending->front().message_id, stored_id);
}

// --- a listener that dies before it greets -------------------------------------

// Args: directory, "backlog" or "accepted". Listens on loopback and
// publishes "address"; once a connection comes, leaves it with the OS or
// accepts it, reads nothing, publishes "pending" and waits to be killed.
ZOL_TEST_CHILD(listen_until_killed) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  auto listener = zol::platform::TcpListener::bind(*zol::platform::parse_socket_address("127.0.0.1:0"));
  if (!listener) return 10;
  zol::test::write_bytes(dir / "address.part", zol::platform::format_socket_address(listener->local_address()));
  fs::rename(dir / "address.part", dir / "address");
  std::optional<zol::platform::TcpStream> accepted;
  if (args[1] == "accepted") {
    auto stream = listener->accept(60s);
    if (!stream) return 11;
    accepted = std::move(*stream);
  } else if (const auto ready = zol::platform::wait_readable(&*listener, {}, 60s); !ready || !ready->listener) {
    return 11;
  }
  zol::test::write_bytes(dir / "pending", "");
  std::this_thread::sleep_for(60s);
  return 12;
}

class DiesUngreeted : public TempHome, public ::testing::WithParamInterface<std::string> {};

// The registered process listens, and is killed before it greeted the
// sender's connection. Where the OS ends a dead process's connections in
// order (Wine does, even those never accepted) the sender reads an end
// without a greeting, as from a one-way peer that took the message, yet
// nothing took it: the sender queues it, whenever the kill came.
TEST_P(DiesUngreeted, TheSenderQueues) {
  zol::test::TempDir dir;
  auto child = zol::test::spawn_child("listen_until_killed", {zol::platform::path_to_utf8(dir.path()), GetParam()});
  const std::string address = zol::test::read_when_written(dir.path() / "address", 60s);
  ASSERT_FALSE(address.empty()) << "the child never listened";
  register_agent(OWL, address, child.id());
  std::optional<std::expected<Delivery, zol::Error>> result;
  std::thread sender([&] { result = zol::post::deliver(OWL, SENDER, "as the owl dies"); });
  const bool pending = zol::test::wait_for_files({dir.path() / "pending"}, 60s);
  EXPECT_TRUE(child.kill());
  (void)child.wait();
  sender.join();
  ASSERT_TRUE(pending) << "the sender's connection never came";
  EXPECT_EQ(outcome(*result), "Queued");
  EXPECT_EQ(spooled(OWL), (Rows{{std::string(SENDER), "as the owl dies"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiesUngreeted, ::testing::Values("backlog", "accepted"),
                         [](const auto& info) { return info.param; });

// --- the clean-up of a stale registration --------------------------------------

// The owl registers again between send's lookup and its clean-up. This
// other process holds the registry's write lock with the new row not yet
// committed, so send reads the old row, finds its address refusing and its
// process gone, and its delete waits for the commit. The pause before the
// commit only gives send time to get there: correct code keeps the new row
// whenever it comes; code that deletes by id alone loses it when it came in
// time. Exit code 0 when the commit went through.
ZOL_TEST_CHILD(reregister_while_send_runs) {
  const fs::path registry = zol::platform::path_from_utf8(args[0]);
  const fs::path sync = zol::platform::path_from_utf8(args[1]);
  zol::test::sqlite::RawDb db(registry);
  if (!db.ok()) return 2;
  const std::string reregister = "BEGIN IMMEDIATE; INSERT OR REPLACE INTO agents VALUES ('" + std::string(OWL) +
                                 "', '" + args[2] + "', " + args[3] + ", 'later')";
  if (db.exec(reregister) != SQLITE_OK) return 3;
  zol::test::write_bytes(sync / "locked", "");
  if (!zol::test::wait_for_files({sync / "sending"}, 60s)) return 4;
  std::this_thread::sleep_for(500ms);
  return db.exec("COMMIT") == SQLITE_OK ? 0 : 5;
}

TEST_F(Send, CleanUpSparesARegistrationMadeAfterTheLookup) {
  LoopbackPeer stale(Loopback::V4, LoopbackPeer::NOT_LISTENING);
  LoopbackPeer fresh(Loopback::V4, LoopbackPeer::NOT_LISTENING);
  auto gone = exited_child();
  register_agent(OWL, stale.address(), gone.id());

  const fs::path sync = home() / "sync";
  fs::create_directories(sync);
  auto owl = zol::test::spawn_child("reregister_while_send_runs",
                                    {zol::platform::path_to_utf8(registry_file()), zol::platform::path_to_utf8(sync),
                                     fresh.address(), std::to_string(own_pid())});
  ASSERT_TRUE(zol::test::wait_for_files({sync / "locked"}, 60s)) << "the owl never took the write lock";
  zol::test::write_bytes(sync / "sending", "");
  EXPECT_EQ(outcome(zol::post::deliver(OWL, SENDER, "body")), "Queued");
  EXPECT_EQ(owl.wait(), 0) << "2: open, 3: begin, 4: no word from the sender, 5: commit";

  EXPECT_EQ(run_sql(registry_file(), "SELECT address, pid FROM agents WHERE id = ?1", {OWL}),
            (Rows{{fresh.address(), std::to_string(own_pid())}}));
}

// --- process liveness ---------------------------------------------------------

// is_process_alive hands the question to platform::process_alive, whose
// cases (exited, killed, unreaped, running, denying a query) are in
// test_platform.cpp: here only that both answers come through.
using ProcessAlive = TempHome;

TEST_F(ProcessAlive, OwnProcessIsAliveAndIdZeroIsNot) {
  EXPECT_TRUE(zol::post::is_process_alive(zol::platform::current_process_id()));
  EXPECT_FALSE(zol::post::is_process_alive(0));
}

}  // namespace
