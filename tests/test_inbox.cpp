#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/owl_id.hpp"
#include "common/protocol_stream.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "support/loopback.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zol::inbox::Inbox;
using zol::post::Delivery;
using zol::test::TempDir;
using zol::test::TempHome;

namespace {

using zol::test::outcome;

constexpr std::string_view OWL = "inbox-owl";

// What a serving child got, one record per message: sender, NUL, body, NUL.
std::string record(const zol::Outgoing& m) { return std::string(m.from_id) + '\0' + std::string(m.body) + '\0'; }
std::string record(const zol::spool::Message& m) { return m.from_id + '\0' + m.body + '\0'; }
// What a message handed out carried in its frame.
struct Frame {
  std::string from_id;
  std::string body;
  friend bool operator==(const Frame&, const Frame&) = default;
};
Frame frame_of(const zol::Message& m) { return {m.from_id, m.body}; }

// Written whole under another name first, so a reader never sees half.
void publish(const fs::path& file, std::string_view bytes) {
  const fs::path part = file.string() + ".part";
  zol::test::write_bytes(part, bytes);
  fs::rename(part, file);
}

std::string big_endian(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>(n & 0xff)};
}

zol::platform::TcpStream connect_to(const std::string& address) {
  const auto parsed = zol::platform::parse_socket_address(address);
  if (!parsed) throw std::runtime_error("bad address " + address);
  auto stream = zol::platform::connect(*parsed, 5s);
  if (!stream) throw std::runtime_error("connect " + address + ": " + stream.error().message());
  return std::move(*stream);
}

// True once the inbox has let go of the connection: an end or an error
// where a held connection would only time out.
bool dropped_by_inbox(zol::platform::TcpStream& stream, std::chrono::milliseconds within) {
  stream.set_read_timeout(within);
  std::array<char, 64> buffer{};
  for (;;) {
    const auto got = stream.read_some(buffer);
    if (!got) return got.error() != std::errc::timed_out;
    if (*got == 0) return true;
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The owl's perch, made as an inbox makes it.
fs::path made_perch(std::string_view owl) {
  return zol::owl_id::make_perch(zol::OwlId::check(owl).value(), zol::home::owlery_dir()).value();
}

std::int64_t spooled_rows(std::string_view owl) {
  const fs::path db = made_perch(owl) / "spool.db";
  if (!zol::platform::exists(db)) return 0;
  zol::test::sqlite::RawDb raw(db);
  const auto rows = raw.rows("SELECT count(*) FROM messages");
  return rows.empty() ? -1 : std::get<std::int64_t>(rows[0][0]);
}

}  // namespace

// Args: directory, owl, messages to take (0: serve until killed), listen
// address, read time-out in ms, largest frame in bytes. Publishes "idle" (its
// peak memory once open) and "address", then "got" (the records) and "peak"
// (its peak memory) once it has them all.
ZOL_TEST_CHILD(serve_inbox) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  const int wanted = std::stoi(args[2]);
  zol::inbox::Options options;
  options.address = args[3];
  options.read_timeout = std::chrono::milliseconds(std::stoi(args[4]));
  options.max_frame_bytes = std::stoul(args[5]);
  auto inbox = Inbox::open(args[1], options);
  if (!inbox) {
    std::fprintf(stderr, "open: %s\n", inbox.error().message().c_str());
    return 10;
  }
  publish(dir / "idle", std::to_string(zol::test::peak_memory_bytes()));
  publish(dir / "address", inbox->address());
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (int n = 0; wanted == 0 || n < wanted;) {
    if (std::chrono::steady_clock::now() > deadline) return 11;
    auto message = inbox->next(1s);
    if (!message) return 12;
    if (!*message) continue;
    got += record(**message), ++n;
    const std::int64_t done[] = {(*message)->id};
    if (!zol::spool::ack_messages(args[1], done)) return 14;
  }
  publish(dir / "peak", std::to_string(zol::test::peak_memory_bytes()));
  publish(dir / "got", got);
  return inbox->close() ? 0 : 13;
}

// Args: owl, sender, messages, body size (0: bodies "{sender}-{n}").
// Exit code: deliveries that did not answer as expected (Live, or Queued
// for a sized body), at most 90.
ZOL_TEST_CHILD(deliver_many) {
  const int count = std::stoi(args[2]);
  const std::size_t size = std::stoul(args[3]);
  const Delivery expected = size == 0 ? Delivery::Acknowledged : Delivery::Queued;
  int wrong = 0;
  for (int n = 0; n < count; ++n) {
    const std::string body = size == 0 ? args[1] + "-" + std::to_string(n) : std::string(size, 'x');
    const auto result = zol::post::deliver(args[0], args[1], body);
    if (!result || *result != expected) {
      if (wrong++ == 0) std::fprintf(stderr, "deliver %d: %s\n", n, outcome(result).c_str());
    }
  }
  return std::min(wrong, 90);
}

namespace {

// A child serving the owl's inbox, with its address once it is open.
struct ServingChild {
  zol::platform::Child child;
  std::string address;
};

ServingChild serve_in_child(const fs::path& dir, int messages, std::string_view listen = "127.0.0.1",
                            std::chrono::milliseconds read_timeout = zol::inbox::READ_TIMEOUT,
                            std::size_t max_frame_bytes = zol::protocol::MAX_FRAME_BYTES) {
  auto child = zol::test::spawn_child(
      "serve_inbox", {zol::platform::path_to_utf8(dir), std::string(OWL), std::to_string(messages), std::string(listen),
                      std::to_string(read_timeout.count()), std::to_string(max_frame_bytes)});
  std::string address = zol::test::read_when_written(dir / "address", 60s);
  if (address.empty()) throw std::runtime_error("the serving child never opened its inbox");
  return {std::move(child), std::move(address)};
}

// --- opening and closing ------------------------------------------------

class InboxOpen : public TempHome, public ::testing::WithParamInterface<std::string> {};

TEST_P(InboxOpen, RegistersThisProcessAndLeavesTheReadyFileOnClose) {
  const fs::path ready = made_perch(OWL) / "ready";
  zol::test::write_bytes(ready, "stale");
  zol::inbox::Options options;
  options.address = GetParam();
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox) << inbox.error().message();

  const auto parsed = zol::platform::parse_socket_address(inbox->address());
  ASSERT_TRUE(parsed) << inbox->address();
  EXPECT_TRUE(zol::platform::is_loopback(*parsed));
  EXPECT_NE(parsed->port, 0);
  const auto row = zol::registry::agent_registration(OWL, zol::home::owlery_dir());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, inbox->address());
  EXPECT_EQ(row->pid, zol::platform::current_process_id());
  EXPECT_EQ(inbox->perch(), ready.parent_path());
  EXPECT_EQ(zol::test::read_bytes(ready), "");

  ASSERT_TRUE(inbox->close());
  EXPECT_FALSE(zol::registry::agent_address(OWL, zol::home::owlery_dir()));
  EXPECT_TRUE(zol::platform::exists(ready));
  EXPECT_TRUE(inbox->close()) << "closing again";
}

INSTANTIATE_TEST_SUITE_P(Families, InboxOpen, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "ipv6" : "ipv4"; });

struct RefusedCase {
  const char* name;
  std::string owl;
  std::string address;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class InboxRefuses : public TempHome, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(InboxRefuses, BeforeTouchingTheHome) {
  zol::inbox::Options options;
  options.address = GetParam().address;
  EXPECT_FALSE(Inbox::open(GetParam().owl, options));
  EXPECT_TRUE(fs::is_empty(home())) << "the home was touched";
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxRefuses,
                         ::testing::Values(RefusedCase{"empty_id", "", "127.0.0.1"},
                                           RefusedCase{"dot_dot", "..", "127.0.0.1"},
                                           RefusedCase{"path", "a/b", "127.0.0.1"},
                                           RefusedCase{"nested_under_bad_parent", "../x-ostrel", "127.0.0.1"},
                                           RefusedCase{"any_address", std::string(OWL), "0.0.0.0"},
                                           RefusedCase{"other_machine", std::string(OWL), "192.0.2.1"},
                                           RefusedCase{"host_name", std::string(OWL), "localhost"},
                                           RefusedCase{"with_port", std::string(OWL), "127.0.0.1:80"}),
                         [](const auto& info) { return std::string(info.param.name); });

using InboxOwner = TempHome;

TEST_F(InboxOwner, AnOldInboxClosingKeepsTheNewerRegistration) {
  auto old_inbox = Inbox::open(OWL);
  ASSERT_TRUE(old_inbox);
  auto new_inbox = Inbox::open(OWL);
  ASSERT_TRUE(new_inbox);
  ASSERT_NE(old_inbox->address(), new_inbox->address());

  ASSERT_TRUE(old_inbox->close());
  EXPECT_EQ(zol::registry::agent_address(OWL, zol::home::owlery_dir()), new_inbox->address());
  EXPECT_EQ(outcome(zol::post::deliver(OWL, "s", "to the new one")), "Acknowledged");
  auto got = new_inbox->next(10s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "to the new one");
}

// Moving an inbox over another closes the one it held: that owl's senders
// queue from then on, and the moved inbox keeps serving its own owl.
TEST_F(InboxOwner, AnInboxMovedOverUnregistersTheOneItHeld) {
  const fs::path owlery = zol::home::owlery_dir();
  auto held = Inbox::open("owl-a");
  ASSERT_TRUE(held);
  auto moved = Inbox::open("owl-b");
  ASSERT_TRUE(moved);
  const std::string address = moved->address();
  *held = std::move(*moved);
  EXPECT_EQ(zol::registry::agent_address("owl-a", owlery), std::nullopt);
  EXPECT_EQ(outcome(zol::post::deliver("owl-a", "s", "queued")), "Queued");
  EXPECT_EQ(held->owl_id(), "owl-b");
  EXPECT_EQ(zol::registry::agent_address("owl-b", owlery), address);
  EXPECT_EQ(outcome(zol::post::deliver("owl-b", "s", "live")), "Acknowledged");
  auto got = held->next(10s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "live");
}

// --- a registration left to the inbox that still listens ------------------

// What holds the owl's registration when an inbox that does not take over
// opens.
enum class Holder { InboxHere, InboxInAChild, GoneProcess, LiveProcessNothingListening, PortHeldByAnother };

struct KeepCase {
  const char* name;
  Holder holder;
  bool kept;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class InboxKeeps : public TempHome, public ::testing::WithParamInterface<KeepCase> {
 protected:
  TempDir dir_;
};

// A loopback address where nothing listens now.
std::string closed_port() {
  zol::platform::SocketAddress loopback;
  loopback.bytes = {127, 0, 0, 1};
  auto listener = zol::platform::TcpListener::bind(loopback);
  if (!listener) throw std::runtime_error("bind: " + listener.error().message());
  return zol::platform::format_socket_address(listener->local_address());
}

// An inbox opened without take_over leaves the owl's registration, and its
// senders, to an inbox that still listens, and replaces any other; once that
// inbox has gone, claim() registers it.
TEST_P(InboxKeeps, OnlyARegistrationWhoseInboxStillListens) {
  const auto& c = GetParam();
  const fs::path owlery = zol::home::owlery_dir();
  std::optional<Inbox> here;
  std::optional<zol::platform::Child> child;
  std::optional<zol::platform::TcpListener> port;
  const auto register_child_at = [&](const std::string& address) {
    ASSERT_TRUE(zol::registry::register_agent(OWL, address, child->id(), owlery));
  };
  switch (c.holder) {
    case Holder::InboxHere:
      here.emplace(Inbox::open(OWL).value());
      break;
    case Holder::InboxInAChild:
      child =
          zol::test::spawn_child("hold_inbox", {zol::platform::path_to_utf8(dir_.path()), std::string(OWL), "none"});
      ASSERT_FALSE(zol::test::read_when_written(dir_.path() / "address", 60s).empty());
      break;
    case Holder::GoneProcess:
      zol::test::write_bytes(dir_.path() / "end", "");
      child = zol::test::spawn_child("wait_for_file", {zol::platform::path_to_utf8(dir_.path() / "end")});
      ASSERT_EQ(child->wait().value_or(-1), 0);
      register_child_at(closed_port());
      break;
    case Holder::LiveProcessNothingListening:
      child = zol::test::spawn_child("wait_for_file", {zol::platform::path_to_utf8(dir_.path() / "end")});
      register_child_at(closed_port());
      break;
    case Holder::PortHeldByAnother: {
      zol::platform::SocketAddress loopback;
      loopback.bytes = {127, 0, 0, 1};
      port.emplace(zol::platform::TcpListener::bind(loopback).value());
      child = zol::test::spawn_child("wait_for_file", {zol::platform::path_to_utf8(dir_.path() / "end")});
      const auto held = zol::platform::listener_held_by(port->local_address(), child->id());
      if (!held && held.error() == std::errc::operation_not_supported) {
        zol::test::write_bytes(dir_.path() / "end", "");
        GTEST_SKIP() << "the OS's table names no holder for a listener (Wine's lists it with process 0), so a live "
                        "process is taken for the holder of any port";
      }
      register_child_at(zol::platform::format_socket_address(port->local_address()));
      break;
    }
  }
  if (HasFatalFailure()) return;
  const auto row = [&] {
    const auto r = zol::registry::agent_registration(OWL, owlery);
    return r ? r->address + " " + std::to_string(r->pid.value_or(0)) : std::string("none");
  };
  const std::string before = row();

  auto second = Inbox::open(OWL, {.shared = true, .take_over = false});
  ASSERT_TRUE(second) << second.error().message();
  const std::string own = second->address() + " " + std::to_string(zol::platform::current_process_id());
  if (c.kept) {
    EXPECT_EQ(row(), before);
    EXPECT_EQ(second->claim().value_or(true), false);
    EXPECT_EQ(row(), before);
    EXPECT_EQ(outcome(zol::post::deliver(OWL, "s", "to the holder")), "Acknowledged");
    if (here) {
      auto got = here->next(10s);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->body, "to the holder");
      const std::int64_t id = (*got)->id;
      ASSERT_TRUE(zol::spool::ack_messages(OWL, std::span(&id, 1)));
      ASSERT_TRUE(here->close());
    } else {
      ASSERT_TRUE(child->kill());
      (void)child->wait();
    }
    EXPECT_EQ(second->claim().value_or(false), true) << "after the holder went";
  }
  EXPECT_EQ(row(), own);
  EXPECT_EQ(outcome(zol::post::deliver(OWL, "s", "to the second")), "Acknowledged");
  auto got = second->next(30s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "to the second");
  ASSERT_TRUE(second->close());
  EXPECT_EQ(row(), "none");
  zol::test::write_bytes(dir_.path() / "end", "");
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxKeeps,
                         ::testing::Values(KeepCase{"an_inbox_of_this_process", Holder::InboxHere, true},
                                           KeepCase{"an_inbox_of_another_process", Holder::InboxInAChild, true},
                                           KeepCase{"a_process_that_is_gone", Holder::GoneProcess, false},
                                           KeepCase{"a_live_process_whose_port_nothing_listens_at",
                                                    Holder::LiveProcessNothingListening, false},
                                           KeepCase{"a_live_process_at_a_port_another_holds", Holder::PortHeldByAnother,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- across processes ----------------------------------------------------

struct LiveCase {
  const char* name;
  std::string listen;
  std::string sender;
  std::string body;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class InboxLive : public TempHome, public ::testing::WithParamInterface<LiveCase> {
 protected:
  TempDir dir_;
};

TEST_P(InboxLive, AnotherProcessGetsTheMessageExactly) {
  const auto& c = GetParam();
  auto serving = serve_in_child(dir_.path(), 1, c.listen);
  EXPECT_EQ(outcome(zol::post::deliver(OWL, c.sender, c.body)), "Acknowledged");
  EXPECT_EQ(serving.child.wait().value_or(-1), 0);
  EXPECT_EQ(zol::test::read_bytes(dir_.path() / "got"), record({c.sender, c.body}));
  EXPECT_EQ(spooled_rows(OWL), 0);
  EXPECT_FALSE(zol::registry::agent_address(OWL, zol::home::owlery_dir())) << "close left the row";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboxLive,
    ::testing::Values(LiveCase{"ipv4", "127.0.0.1", "ostrel-sync-prompt", "two\nlines\n"},
                      LiveCase{"ipv6", "::1", "owl-a", "body"}, LiveCase{"no_sender_empty_body", "127.0.0.1", "", ""},
                      LiveCase{"utf8_and_nul", "127.0.0.1", "eule", std::string("\xc3\xa4\0z", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- one message id, two paths ------------------------------------------

enum class Path { Live, Queued };

struct OnceCase {
  const char* name;
  Path first;
  Path second;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class InboxStoredOnce : public TempHome, public ::testing::WithParamInterface<OnceCase> {};

// A sender's retry, or its queueing after a live try whose answer it
// missed, brings the same id again: the owl holds it once, and its inbox
// hands it out once.
TEST_P(InboxStoredOnce, AMessageThatComesAgainByItsIdIsKeptOnce) {
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox);
  const zol::Outgoing message{"s", "only once", "retry-7"};
  for (const Path path : {GetParam().first, GetParam().second}) {
    if (path == Path::Live) {
      EXPECT_EQ(outcome(zol::post::deliver(OWL, message)), "Acknowledged");
    } else {
      EXPECT_TRUE(zol::spool::enqueue(OWL, message));
    }
  }
  int handed_out = 0;
  for (;;) {
    auto got = inbox->next(GetParam().second == Path::Live ? 500ms : 0ms);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) break;
    EXPECT_EQ((*got)->message_id, "retry-7");
    ++handed_out;
  }
  EXPECT_LE(handed_out, 1);
  EXPECT_EQ(handed_out, GetParam().first == Path::Live ? 1 : 0);
  EXPECT_EQ(spooled_rows(OWL), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxStoredOnce,
                         ::testing::Values(OnceCase{"live_then_live", Path::Live, Path::Live},
                                           OnceCase{"live_then_queued", Path::Live, Path::Queued},
                                           OnceCase{"queued_then_live", Path::Queued, Path::Live}),
                         [](const auto& info) { return std::string(info.param.name); });

class InboxProcess : public TempHome {
 protected:
  TempDir dir_;
};

TEST_F(InboxProcess, KilledHardTheNextMessageIsQueuedOnceAndTheRowCleaned) {
  auto serving = serve_in_child(dir_.path(), 0);
  ASSERT_TRUE(serving.child.kill());
  (void)serving.child.wait();

  EXPECT_EQ(outcome(zol::post::deliver(OWL, "late", "after the end")), "Queued");
  EXPECT_FALSE(zol::registry::agent_address(OWL, zol::home::owlery_dir()));
  const auto first = zol::spool::take_messages(OWL);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].from_id, "late");
  EXPECT_EQ((*first)[0].body, "after the end");
  const auto second = zol::spool::take_messages(OWL);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
}

TEST_F(InboxProcess, SixteenSendersOfFiftyEachAllArriveLiveAndOnce) {
  constexpr int SENDERS = 16;
  constexpr int EACH = 50;
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox);
  std::vector<zol::platform::Child> senders;
  for (int i = 0; i < SENDERS; ++i) {
    senders.push_back(zol::test::spawn_child(
        "deliver_many", {std::string(OWL), "sender" + std::to_string(i), std::to_string(EACH), "0"}));
  }
  std::multiset<std::string> got;
  std::vector<std::optional<int>> codes(SENDERS);
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  for (;;) {
    auto message = inbox->next(200ms);
    ASSERT_TRUE(message) << message.error().message();
    if (*message) {
      EXPECT_EQ((*message)->body.substr(0, (*message)->from_id.size()), (*message)->from_id);
      got.insert((*message)->body);
      const std::int64_t done[] = {(*message)->id};
      EXPECT_TRUE(zol::spool::ack_messages(OWL, done));
      continue;
    }
    bool all_ended = true;
    for (int i = 0; i < SENDERS; ++i) {
      if (!codes[i]) codes[i] = senders[i].try_wait().value_or(-1);
      all_ended = all_ended && codes[i].has_value();
    }
    if (all_ended || std::chrono::steady_clock::now() > deadline) break;
  }
  for (int i = 0; i < SENDERS; ++i) EXPECT_EQ(codes[i], 0) << "sender " << i << " (not Live)";
  EXPECT_EQ(got.size(), std::size_t{SENDERS * EACH});
  for (int i = 0; i < SENDERS; ++i) {
    for (int n = 0; n < EACH; ++n) {
      const std::string body = "sender" + std::to_string(i) + "-" + std::to_string(n);
      EXPECT_EQ(got.count(body), 1u) << body;
    }
  }
  EXPECT_EQ(spooled_rows(OWL), 0);
}

TEST_F(InboxProcess, AFrameOverTheLimitIsClosedUnreadAndTheSenderQueues) {
  zol::inbox::Options options;
  options.max_frame_bytes = std::size_t{1} << 20;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  // Larger than any socket buffer, so the OS cannot take the whole frame
  // before the inbox closes.
  auto sender = zol::test::spawn_child("deliver_many", {std::string(OWL), "big", "1", std::to_string(8 << 20)});
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!code && std::chrono::steady_clock::now() < deadline) {
    auto message = inbox->next(100ms);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_FALSE(*message) << "a frame over the limit was handed out";
    code = sender.try_wait().value_or(-1);
  }
  EXPECT_EQ(code, 0) << "deliver did not answer Queued";
  EXPECT_EQ(spooled_rows(OWL), 1);
}

// --- peers that do not finish -------------------------------------------

enum class Stall { Silent, HalfHeader, HalfFrame };

const char* stall_name(Stall stall) {
  return stall == Stall::Silent ? "silent" : stall == Stall::HalfHeader ? "half_header" : "half_frame";
}
// Names the case in test output instead of its bytes.
[[maybe_unused]] void PrintTo(Stall stall, std::ostream* out) { *out << stall_name(stall); }

class InboxStalledPeer : public TempHome, public ::testing::WithParamInterface<Stall> {};

TEST_P(InboxStalledPeer, CostsTheOtherSendersNothingAndIsDroppedAfterTheReadTimeout) {
  zol::inbox::Options options;
  options.read_timeout = 1s;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  // Three of them: a reader that served connections one by one, each up
  // to its time-out, would hold the next sender for longer than the margin.
  std::vector<zol::platform::TcpStream> peers;
  for (int i = 0; i < 3; ++i) {
    auto& peer = peers.emplace_back(connect_to(inbox->address()));
    if (GetParam() == Stall::HalfHeader) {
      ASSERT_TRUE(peer.write_all(big_endian(100).substr(0, 2)));
    } else if (GetParam() == Stall::HalfFrame) {
      ASSERT_TRUE(peer.write_all(big_endian(100) + "0123456789"));
    }
  }
  // Accepted first: a reader that waited on them would hold this one up.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(outcome(zol::post::deliver(OWL, "other", "gets through")), "Acknowledged");

  auto got = inbox->next(options.read_timeout + 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got) << "the stalled peers held up the next sender";
  EXPECT_LT(took, options.read_timeout + 1s) << "the stalled peers held up the next sender";
  EXPECT_EQ((*got)->body, "gets through");
  auto nothing = inbox->next(options.read_timeout + 500ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  for (auto& peer : peers) {
    EXPECT_TRUE(dropped_by_inbox(peer, 5s)) << "a stalled connection was kept past its read time-out";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InboxStalledPeer, ::testing::Values(Stall::Silent, Stall::HalfHeader, Stall::HalfFrame),
                         [](const auto& info) { return std::string(stall_name(info.param)); });

struct EndlessCase {
  const char* name;
  std::chrono::milliseconds wait;
  std::chrono::milliseconds read_timeout;
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class InboxEndless : public TempHome, public ::testing::WithParamInterface<EndlessCase> {};

// The longest time-outs there are mean "no end", not a deadline wrapped
// around into the past.
TEST_P(InboxEndless, WaitsWithoutEndStillServe) {
  zol::inbox::Options options;
  options.read_timeout = GetParam().read_timeout;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  auto peer = connect_to(inbox->address());
  const std::string text = "__REPLY_TO__:slow\nin two parts\n";
  ASSERT_TRUE(peer.write_all(big_endian(static_cast<std::uint32_t>(text.size())) + text.substr(0, 5)));
  auto first = inbox->next(200ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  ASSERT_TRUE(peer.write_all(text.substr(5)));
  // Its end: a frame is kept once the sender has ended its side or named
  // the message's id.
  ASSERT_TRUE(peer.shutdown_write());
  auto got = inbox->next(GetParam().wait);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got) << "the connection was dropped, or the wait ended at once";
  EXPECT_EQ(frame_of(**got), (Frame{"slow", "in two parts"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxEndless,
                         ::testing::Values(EndlessCase{"longest_wait", std::chrono::milliseconds::max(),
                                                       zol::inbox::READ_TIMEOUT},
                                           EndlessCase{"longest_read_timeout", 10s, std::chrono::milliseconds::max()}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LeftOverCase {
  const char* name;
  int delivered;
  int handed_out;
};

void PrintTo(const LeftOverCase& c, std::ostream* os) { *os << c.name; }

class InboxLeftOver : public TempHome, public ::testing::WithParamInterface<LeftOverCase> {};

// Every sender here was told Live: closing must not lose what the inbox
// had read, or what the OS had taken for it, but not handed out.
TEST_P(InboxLeftOver, ClosingKeepsWhatWasNotHandedOutInTheSpool) {
  const auto& c = GetParam();
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox);
  for (int i = 0; i < c.delivered; ++i) {
    ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", "m" + std::to_string(i))), "Acknowledged");
  }
  std::set<std::string> handed_out;
  while (static_cast<int>(handed_out.size()) < c.handed_out) {
    auto got = inbox->next(10s);
    ASSERT_TRUE(got && *got);
    handed_out.insert((*got)->body);
  }
  ASSERT_TRUE(inbox->close());

  const auto kept = zol::spool::take_messages(OWL);
  ASSERT_TRUE(kept) << kept.error().message();
  std::set<std::string> all = handed_out;
  for (const auto& m : *kept) {
    EXPECT_EQ(m.from_id, "s");
    EXPECT_TRUE(all.insert(m.body).second) << m.body << " twice";
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(c.delivered));
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxLeftOver,
                         ::testing::Values(LeftOverCase{"none_handed_out", 3, 0},
                                           LeftOverCase{"one_of_several_read_at_once", 3, 1},
                                           LeftOverCase{"all_handed_out", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

using InboxCrowd = TempHome;

// More silent peers than the inbox keeps open at once: the rest wait in the
// backlog, and a real sender among them gets through once the first ones
// time out, not never.
TEST_F(InboxCrowd, ASenderBehindMoreSilentPeersThanTheInboxHoldsStillArrives) {
  zol::inbox::Options options;
  options.read_timeout = 1s;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  std::vector<zol::platform::TcpStream> peers;
  for (int i = 0; i < 80; ++i) peers.push_back(connect_to(inbox->address()));
  auto quiet = inbox->next(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  ASSERT_EQ(outcome(zol::post::deliver(OWL, "other", "behind the crowd")), "Acknowledged");
  auto got = inbox->next(3 * options.read_timeout + 5s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got) << "the sender behind the crowd was never served";
  EXPECT_EQ((*got)->body, "behind the crowd");
}

// --- lengths that lie ----------------------------------------------------

struct ClaimCase {
  const char* name;
  std::uint32_t claimed;
  int peers;
  bool refused_at_once;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class InboxClaim : public TempHome, public ::testing::WithParamInterface<ClaimCase> {
 protected:
  TempDir dir_;
};

// In a child of its own, so that only the inbox's memory counts.
TEST_P(InboxClaim, AllocatesNothingForWhatALengthClaims) {
  constexpr std::uint64_t LIMIT = std::uint64_t{64} << 20;
  const auto& c = GetParam();
  auto serving = serve_in_child(dir_.path(), 1);
  std::vector<zol::platform::TcpStream> peers;
  for (int i = 0; i < c.peers; ++i) {
    peers.push_back(connect_to(serving.address));
    ASSERT_TRUE(peers.back().write_all(big_endian(c.claimed) + "0123456789"));
  }
  if (c.refused_at_once) {
    EXPECT_TRUE(dropped_by_inbox(peers.front(), 10s)) << "the claim was not refused";
  }
  EXPECT_EQ(outcome(zol::post::deliver(OWL, "next", "served")), "Acknowledged");
  ASSERT_EQ(serving.child.wait().value_or(-1), 0);
  EXPECT_EQ(zol::test::read_bytes(dir_.path() / "got"), record({"next", "served"}));
  // Above what the process held once open: the program's own pages (many
  // more in a sanitized build, whose code alone nears the limit) are not
  // what a claim costs.
  const std::uint64_t idle = std::stoull(zol::test::read_bytes(dir_.path() / "idle"));
  const std::uint64_t peak = std::stoull(zol::test::read_bytes(dir_.path() / "peak"));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak - std::min(idle, peak), LIMIT) << "peak memory of the inbox process, above its footprint once open";
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxClaim,
                         ::testing::Values(ClaimCase{"four_gib", 0xFFFFFFFFu, 1, true},
                                           // Allocating what they claim would take 128 MiB.
                                           ClaimCase{"eight_of_sixteen_mib", 16u << 20, 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a listener busy elsewhere ------------------------------------------

struct AwayCase {
  const char* name;
  std::size_t before_accept;  // bytes of the frame sent before the inbox takes the connection
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class InboxAway : public TempHome, public ::testing::WithParamInterface<AwayCase> {};

// The sender's frame reached the socket well within its read time-out; the
// listener then looked only after the time-out had passed. The sender was
// told Live, so the frame must still come out.
TEST_P(InboxAway, AFrameThatCameInTimeIsReadAfterTheListenerWasAway) {
  zol::inbox::Options options;
  options.read_timeout = 500ms;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  const std::string text = "__REPLY_TO__:away\nwhile you were out\n";
  const std::string frame = big_endian(static_cast<std::uint32_t>(text.size())) + text;
  auto peer = connect_to(inbox->address());
  ASSERT_TRUE(peer.write_all(frame.substr(0, GetParam().before_accept)));
  auto accepted = inbox->next(100ms);
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  ASSERT_TRUE(peer.write_all(frame.substr(GetParam().before_accept)));
  peer.close();
  // Away: longer than the read time-out, with a margin, without a next().
  std::this_thread::sleep_for(4 * options.read_timeout);
  auto got = inbox->next(1s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got) << "a frame that came in time was dropped unread";
  EXPECT_EQ(frame_of(**got), (Frame{"away", "while you were out"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxAway,
                         ::testing::Values(AwayCase{"all_after_accept", 0}, AwayCase{"text_after_accept", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- closing while senders are still at it --------------------------------

enum class Ending { Close, MoveOver };

const char* ending_name(Ending e) { return e == Ending::Close ? "close" : "move_over"; }
[[maybe_unused]] void PrintTo(Ending e, std::ostream* out) { *out << ending_name(e); }

class InboxClosing : public TempHome, public ::testing::WithParamInterface<Ending> {
 protected:
  // Ends the inbox as the case says: close(), or another inbox moved over it.
  static std::expected<void, zol::Error> end(Inbox& inbox, Inbox& other, Ending how) {
    if (how == Ending::Close) return inbox.close();
    inbox = std::move(other);
    return {};
  }
};

// One sender's text arrives just after the inbox began closing, another's
// whole frame waits with the OS unaccepted: both were told Live, and both
// must end in the spool.
TEST_P(InboxClosing, NeverLeavesALiveFrameUnread) {
  zol::inbox::Options options;
  options.read_timeout = 3s;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  auto other = Inbox::open("other-owl");
  ASSERT_TRUE(other);
  const std::string late = "__REPLY_TO__:late\nlast bytes while closing\n";
  const std::string whole = "__REPLY_TO__:queued\nnever accepted\n";
  auto slow = connect_to(inbox->address());
  ASSERT_TRUE(slow.write_all(big_endian(static_cast<std::uint32_t>(late.size()))));
  auto accepted = inbox->next(200ms);
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  auto waiting = connect_to(inbox->address());
  ASSERT_TRUE(waiting.write_all(big_endian(static_cast<std::uint32_t>(whole.size())) + whole));
  waiting.close();

  const auto address = zol::platform::parse_socket_address(inbox->address()).value();
  std::expected<void, zol::Error> ended;
  std::thread closing([&] { ended = end(*inbox, *other, GetParam()); });
  // Closing unregisters, takes the backlog and stops listening: from then
  // on it is draining. Asked by connecting rather than through the registry:
  // SQLite on two threads of one process shares the WAL index in a way that
  // the thread sanitizer reports.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    auto probe = zol::platform::connect(address, 1s);
    if (!probe) break;
    probe->close();
    std::this_thread::sleep_for(5ms);
  }
  // After what the inbox held was first read; well within the read time-out.
  std::this_thread::sleep_for(300ms);
  const bool written = slow.write_all(late).has_value();
  slow.close();
  closing.join();
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE(written);

  const auto kept = zol::spool::take_messages(OWL);
  ASSERT_TRUE(kept) << kept.error().message();
  std::multiset<std::string> bodies;
  for (const auto& m : *kept) bodies.insert(m.from_id + ": " + m.body);
  EXPECT_EQ(bodies, (std::multiset<std::string>{"late: last bytes while closing", "queued: never accepted"}));
}

// A peer that never stops connecting must not keep close() accepting.
TEST_P(InboxClosing, EndsWhilePeersKeepConnecting) {
  constexpr int FLOODERS = 8;
  zol::inbox::Options options;
  options.read_timeout = 1s;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  auto other = Inbox::open("other-owl");
  ASSERT_TRUE(other);
  const auto address = zol::platform::parse_socket_address(inbox->address()).value();
  const std::string text = "__REPLY_TO__:flood\nagain\n";
  const std::string frame = big_endian(static_cast<std::uint32_t>(text.size())) + text;
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  // Flooders that ran out their own time before close() ended: twenty read
  // time-outs, where closing needs one.
  std::atomic<int> outlasted{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < FLOODERS; ++i) {
    flood.emplace_back([&] {
      const auto own_limit = std::chrono::steady_clock::now() + 20 * options.read_timeout;
      while (!stop) {
        if (std::chrono::steady_clock::now() > own_limit) {
          ++outlasted;
          return;
        }
        auto peer = zol::platform::connect(address, 1s);
        if (!peer) continue;
        ++connected;
        peer->set_write_timeout(1s);
        (void)peer->write_all(frame);
      }
    });
  }
  while (connected < 100 * FLOODERS) std::this_thread::sleep_for(1ms);
  auto ended = end(*inbox, *other, GetParam());
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(outlasted, 0) << "closing went on for as long as peers kept connecting";
  EXPECT_GT(spooled_rows(OWL), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, InboxClosing, ::testing::Values(Ending::Close, Ending::MoveOver),
                         [](const auto& info) { return std::string(ending_name(info.param)); });

// More stored messages than next() may hold in memory stay in the spool as
// pending, and next() leases them from there: nothing is lost or repeated,
// and the order holds.
TEST_F(InboxCrowd, StoredMessagesBeyondWhatWaitsInMemoryComeFromTheSpoolInOrder) {
  zol::inbox::Options options;
  options.max_frame_bytes = 1024;
  options.memory_budget = 2048;  // two or three of these bodies in memory
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  constexpr int SENT = 12;
  for (int i = 0; i < SENT; ++i) {
    ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", std::to_string(i) + std::string(700, '.'))), "Acknowledged");
  }
  std::vector<std::int64_t> ids;
  for (int i = 0; i < SENT; ++i) {
    auto got = inbox->next(10s);
    ASSERT_TRUE(got && *got) << "message " << i;
    EXPECT_EQ((*got)->body, std::to_string(i) + std::string(700, '.'));
    ids.push_back((*got)->id);
  }
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  auto none = inbox->next(0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(zol::spool::count_waiting(OWL).value_or(99), 0u) << "each one is leased once handed out";
}

// Large frames at once, more than the memory budget reads together: each
// that waits its turn is read as soon as the budget has room (its sender,
// all written, wakes nobody), keeps what its first read brought, and comes
// out whole, acknowledged.
TEST_F(InboxCrowd, LargeFramesThatWaitForTheBudgetComeOutWhole) {
  constexpr std::size_t BODY = 200 << 10;  // each costs twice that while read
  constexpr int SENDERS = 4;
  zol::inbox::Options options;
  options.max_frame_bytes = std::size_t{256} << 10;
  options.memory_budget = 2 * options.max_frame_bytes;  // one of these at a time
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  // A pattern of its own in each, so that a piece lost, repeated or put
  // in another's body shows.
  const auto body_of = [](int i) {
    std::string body;
    for (std::size_t n = 0; body.size() < BODY; ++n) body += std::to_string(i) + ":" + std::to_string(n) + ";";
    body.resize(BODY);
    return body;
  };
  std::vector<std::thread> senders;
  std::vector<std::string> outcomes(SENDERS);
  for (int i = 0; i < SENDERS; ++i) {
    senders.emplace_back([&, i] { outcomes[i] = outcome(zol::post::deliver(OWL, "big", body_of(i))); });
  }
  std::set<std::string> got;
  for (int i = 0; i < SENDERS; ++i) {
    auto message = inbox->next(30s);
    ASSERT_TRUE(message && *message) << "message " << i;
    got.insert((*message)->body);
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < SENDERS; ++i) {
    EXPECT_EQ(outcomes[i], "Acknowledged") << "sender " << i;
    EXPECT_EQ(got.count(body_of(i)), 1u) << "the body of sender " << i;
  }
}
using InboxBusySpool = TempHome;

// Another program holds the spool's write lock for longer than one busy
// budget: closing waits for it, and still gives back what was not handed
// out, so that the next reader need not wait for the leases to run out.
TEST_F(InboxBusySpool, ClosingWaitsForTheSpoolAndKeepsEveryFrame) {
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(zol::spool::open_spool(inbox->perch()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", "m" + std::to_string(i))), "Acknowledged");
  auto peek = inbox->next(0ms);  // one is handed out
  ASSERT_TRUE(peek && *peek);

  zol::test::sqlite::RawDb holder(inbox->perch() / "spool.db");
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(zol::db::BUSY_TIMEOUT_MS) + 2s);
    (void)holder.exec("COMMIT");
  });
  auto closed = inbox->close();
  release.join();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(spooled_rows(OWL), 3);
  EXPECT_EQ(zol::spool::count_waiting(OWL).value_or(0), 2u) << "the one handed out stays leased";
}

// Many idle connections, then one real sender: the idle ones make way for
// it rather than making it wait for their time-outs in turn.
TEST_F(InboxCrowd, IdleConnectionsDoNotHoldUpARealSender) {
  constexpr int IDLE = 320;
  zol::inbox::Options options;
  options.read_timeout = 1s;
  auto inbox = Inbox::open(OWL, options);
  ASSERT_TRUE(inbox);
  std::vector<zol::platform::TcpStream> peers;
  for (int i = 0; i < IDLE; ++i) peers.push_back(connect_to(inbox->address()));
  auto quiet = inbox->next(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  ASSERT_EQ(outcome(zol::post::deliver(OWL, "real", "through the idle ones")), "Acknowledged");
  // Served in turn, 64 at a time, the idle ones would hold it for five
  // read time-outs; it may wait for one, twice over for a loaded machine.
  auto got = inbox->next(2 * options.read_timeout + 500ms);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got) << "the idle connections held up the real sender";
  EXPECT_EQ((*got)->body, "through the idle ones");
}

// Peers that announce large frames and send all but the last byte: the inbox
// reads a few of them at a time, within its memory budget, and a real sender
// still gets through.
TEST_F(InboxCrowd, FramesThatNeverFinishStayWithinTheMemoryBudget) {
  [[maybe_unused]] constexpr std::uint64_t LIMIT = std::uint64_t{64} << 20;
  constexpr std::uint32_t FRAME = 2u << 20;
  constexpr int PEERS = 64;  // read all at once: 128 MiB
  TempDir dir;
  auto serving = serve_in_child(dir.path(), 1, "127.0.0.1", 1s, FRAME);
  const std::string text(FRAME - 1, 'x');
  std::vector<zol::platform::TcpStream> peers;
  for (int i = 0; i < PEERS; ++i) {
    auto& peer = peers.emplace_back(connect_to(serving.address));
    // Those the inbox does not read yet stall here; the rest waits with the OS.
    peer.set_write_timeout(50ms);
    (void)peer.write_all(big_endian(FRAME) + text);
  }
  EXPECT_EQ(outcome(zol::post::deliver(OWL, "next", "served")), "Acknowledged");
  ASSERT_EQ(serving.child.wait().value_or(-1), 0);
  EXPECT_EQ(zol::test::read_bytes(dir.path() / "got"), record({"next", "served"}));
  const std::uint64_t peak = std::stoull(zol::test::read_bytes(dir.path() / "peak"));
  EXPECT_GT(peak, 0u);
  // AddressSanitizer keeps freed blocks in quarantine, and both sanitizers
  // add shadow memory, so the resident set there says little of the budget.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, LIMIT) << "peak memory of the inbox process";
#endif
}

}  // namespace

// Args: directory, owl, what it does with the messages ("none": never asks
// for them, "take": takes each one and never acknowledges it). Publishes
// "address" once open, then holds the inbox until killed, or a minute.
ZOL_TEST_CHILD(hold_inbox) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  auto inbox = Inbox::open(args[1]);
  if (!inbox) {
    std::fprintf(stderr, "open: %s\n", inbox.error().message().c_str());
    return 10;
  }
  publish(dir / "address", inbox->address());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (args[2] == "none") {
      std::this_thread::sleep_for(100ms);
    } else if (!inbox->next(100ms)) {
      return 12;
    }
  }
  return 11;
}

// Waits for the file named, a minute at most: a process that lives and
// holds no listener.
ZOL_TEST_CHILD(wait_for_file) {
  return zol::test::wait_for_files({zol::platform::path_from_utf8(args[0])}, 60s) ? 0 : 1;
}

// Args: the spool file, a directory, and optionally the longest hold in
// seconds (a minute). Holds the spool's write lock, as another program (a
// shell on the database, say) may, from "held" in the directory until
// "release" appears there, or the longest hold.
ZOL_TEST_CHILD(hold_spool) {
  const fs::path dir = zol::platform::path_from_utf8(args[1]);
  const std::chrono::seconds longest(args.size() > 2 ? std::stoi(args[2]) : 60);
  zol::test::sqlite::RawDb db(zol::platform::path_from_utf8(args[0]));
  if (!db.ok() || db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return 10;
  publish(dir / "held", "held");
  const bool told = zol::test::wait_for_files({dir / "release"}, longest);
  if (db.exec("COMMIT") != SQLITE_OK) return 11;
  return told ? 0 : 12;
}

namespace {

// Threads that deliver to OWL without pause until stopped, each keeping what
// it was told of every message it sent.
class Senders {
 public:
  struct Told {
    std::string body;
    std::string outcome;
  };

  explicit Senders(int count) : told_(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        const std::string from = "s" + std::to_string(i);
        for (int n = 0; !stop_; ++n) {
          std::string body = from + "-m" + std::to_string(n);
          std::string said = outcome(zol::post::deliver(OWL, from, body));
          if (said == "Acknowledged") ++acknowledged_;
          told_[static_cast<std::size_t>(i)].push_back({std::move(body), std::move(said)});
        }
      });
    }
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { (void)stop(); }

  int acknowledged() const { return acknowledged_; }
  // Joins them; what each was told, in the order it sent.
  const std::vector<std::vector<Told>>& stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return told_;
  }

 private:
  std::vector<std::vector<Told>> told_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acknowledged_{0};
  std::vector<std::thread> threads_;
};

// --- an inbox killed while senders deliver --------------------------------------

struct KilledCase {
  const char* name;
  const char* takes;  // hold_inbox's third argument
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class KilledInbox : public TempHome, public ::testing::WithParamInterface<KilledCase> {};

// Senders in this process deliver without pause while the owl's inbox, in a
// child, is killed outright at random moments, round after round. Whatever a
// sender was told, acknowledged or queued, is in the owl's spool (leased or
// not, once or more); none is told it went live without an answer, since
// the inbox greets every connection it reads and answers every frame it
// stored, and its death ends the others: with a reset, or (Wine) in order
// after the greeting.
TEST_P(KilledInbox, LosesNothingItsSendersWereToldIsKept) {
  constexpr int SENDERS = 8;
  constexpr int MAX_ROUNDS = 40;
  // Rounds start only within this time, so that a loaded machine runs fewer
  // rather than longer.
  constexpr auto ROUNDS_FOR = 20s;
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);

  Senders senders(SENDERS);

  int kills = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < MAX_ROUNDS && std::chrono::steady_clock::now() - start < ROUNDS_FOR; ++round) {
    const fs::path dir = home() / ("round-" + std::to_string(round));
    fs::create_directories(dir);
    auto child =
        zol::test::spawn_child("hold_inbox", {zol::platform::path_to_utf8(dir), std::string(OWL), GetParam().takes});
    const bool opened = !zol::test::read_when_written(dir / "address", 60s).empty();
    // One round in four is killed as soon as it is open; the others once a
    // sender has been answered by this inbox, some moments later.
    if (opened && round % 4 != 0) {
      const int before = senders.acknowledged();
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (senders.acknowledged() == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    }
    const auto ended = child.try_wait();
    EXPECT_TRUE(opened) << "round " << round << ": the inbox never opened";
    EXPECT_TRUE(ended && !*ended) << "round " << round << ": the inbox ended before it was killed";
    EXPECT_TRUE(child.kill()) << "round " << round;
    (void)child.wait();
    ++kills;
  }
  const auto& told = senders.stop();

  std::map<std::string, std::int64_t> stored;
  {
    zol::test::sqlite::RawDb db(made_perch(OWL) / "spool.db");
    ASSERT_TRUE(db.ok()) << db.last_error();
    for (const auto& row : db.rows("SELECT body, count(*) FROM messages GROUP BY body")) {
      stored[zol::test::sqlite::render(row[0])] = std::get<std::int64_t>(row[1]);
    }
    ASSERT_EQ(db.last_rc(), SQLITE_OK) << db.last_error();
  }
  std::map<std::string, int> said;
  std::vector<std::string> lost, odd;
  std::size_t twice = 0;
  for (const auto& of_one : told) {
    for (const auto& t : of_one) {
      ++said[t.outcome];
      const auto it = stored.find(t.body);
      const std::int64_t copies = it == stored.end() ? 0 : it->second;
      if (copies > 1) ++twice;
      if (t.outcome == "Acknowledged" || t.outcome == "Queued") {
        if (copies == 0) lost.push_back(t.body + " (" + t.outcome + ")");
      } else {
        odd.push_back(t.body + ": " + t.outcome);
      }
    }
  }
  std::printf(
      "[ inbox    ] killed inbox (%s): seed %u, %d kills; %d acknowledged, %d queued, %d live, %zu other; "
      "%zu rows, %zu bodies stored more than once, %zu lost\n",
      GetParam().name, seed, kills, said["Acknowledged"], said["Queued"], said["Live"],
      odd.size() - static_cast<std::size_t>(said["Live"]), stored.size(), twice, lost.size());
  EXPECT_GE(kills, 4);
  EXPECT_GT(said["Acknowledged"], 0) << "no sender was ever answered by an inbox";
  EXPECT_GT(said["Queued"], 0) << "no sender ever queued";
  EXPECT_TRUE(lost.empty()) << lost.size() << " messages are not in the spool, the first: " << lost.front();
  EXPECT_TRUE(odd.empty()) << odd.size()
                           << " deliveries were neither acknowledged nor queued, the first: " << odd.front();
  // Stored by the inbox before it died, then queued by its sender: one id.
  EXPECT_EQ(twice, 0u) << "bodies stored more than once";
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledInbox,
                         ::testing::Values(KilledCase{"never_asked", "none"},
                                           KilledCase{"taken_unacknowledged", "take"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a spool that another program holds ------------------------------------------

// Another process's hold on the owl's spool, from construction to release().
class SpoolHold {
 public:
  SpoolHold(const fs::path& spool_db, const fs::path& dir, std::chrono::seconds longest = 60s)
      : dir_(dir),
        child_(
            zol::test::spawn_child("hold_spool", {zol::platform::path_to_utf8(spool_db),
                                                  zol::platform::path_to_utf8(dir), std::to_string(longest.count())})) {
    held_ = !zol::test::read_when_written(dir / "held", 60s).empty();
  }
  SpoolHold(const SpoolHold&) = delete;
  SpoolHold& operator=(const SpoolHold&) = delete;
  ~SpoolHold() { (void)release(); }

  bool held() const noexcept { return held_; }
  // True when the holder let go as asked.
  bool release() {
    if (released_) return true;
    released_ = true;
    publish(dir_ / "release", "go");
    return child_.wait().value_or(-1) == 0;
  }

 private:
  fs::path dir_;
  zol::platform::Child child_;
  bool held_ = false;
  bool released_ = false;
};

// How many rows of the owl's spool hold each body.
std::map<std::string, std::int64_t> stored_bodies() {
  std::map<std::string, std::int64_t> stored;
  zol::test::sqlite::RawDb db(made_perch(OWL) / "spool.db");
  for (const auto& row : db.rows("SELECT body, count(*) FROM messages GROUP BY body")) {
    stored[zol::test::sqlite::render(row[0])] = std::get<std::int64_t>(row[1]);
  }
  if (db.last_rc() != SQLITE_OK) throw std::runtime_error("read the spool: " + db.last_error());
  return stored;
}

// A frame written as a sender writes it, whose answer is then read as a
// greeted sender reads it, until ANSWER_TIMEOUT after the frame.
struct RawSender {
  zol::platform::TcpStream stream;
  std::chrono::steady_clock::time_point deadline;
};

RawSender raw_send(const std::string& address, std::string_view body) {
  RawSender sender{connect_to(address), {}};
  if (!zol::protocol::write_message(sender.stream, "raw", body) || !sender.stream.shutdown_write()) {
    throw std::runtime_error("the raw sender could not write its frame");
  }
  sender.deadline = std::chrono::steady_clock::now() + zol::post::ANSWER_TIMEOUT;
  return sender;
}

// What came, word by word ("greeting", "ack", "end", "reset", "nothing" in
// time), comma-separated, up to the first that is not the greeting or
// `most` words.
std::string hear(RawSender& sender, int most = 3) {
  std::string heard;
  for (int n = 0; n < most; ++n) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(sender.deadline - std::chrono::steady_clock::now());
    sender.stream.set_read_timeout(std::max(left, 0ms));
    std::array<char, 1> byte{};
    const auto got = sender.stream.read_some(byte);
    std::string what = "another byte";
    if (!got) {
      what = got.error() == std::errc::timed_out ? "nothing" : "reset";
    } else if (*got == 0) {
      what = "end";
    } else if (byte[0] == zol::protocol::GREETING) {
      what = "greeting";
    } else if (byte[0] == zol::protocol::ACK) {
      what = "ack";
    }
    heard += (heard.empty() ? "" : ", ") + what;
    if (what != "greeting") break;
  }
  return heard;
}

struct HoldCase {
  const char* name;
  std::chrono::milliseconds hold;
  bool killed_while_held;  // else killed after the hold, once it answered again
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HeldSpool : public TempHome, public ::testing::WithParamInterface<HoldCase> {};

// Another program holds the owl's spool while senders in this process
// deliver to the owl's inbox, a child: briefly, for longer than a sender
// waits and than its enqueue's busy budget, or while the inbox is killed.
// Whatever a sender was told, acknowledged or queued, is in the spool once
// the hold is over and the inbox was killed; none is told Live. While held,
// the inbox still greets newcomers and resets a frame it could not store
// while its sender still waits; once the hold is over, it answers again at
// once.
TEST_P(HeldSpool, NoSenderIsToldDeliveredForAMessageNotKept) {
  const HoldCase& c = GetParam();
  constexpr int SENDERS = 4;
  TempDir dir;
  ASSERT_TRUE(zol::spool::open_spool(made_perch(OWL)));
  auto inbox =
      zol::test::spawn_child("hold_inbox", {zol::platform::path_to_utf8(dir.path()), std::string(OWL), "take"});
  const std::string address = zol::test::read_when_written(dir.path() / "address", 60s);
  ASSERT_FALSE(address.empty()) << "the inbox never opened";
  ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", "before the hold")), "Acknowledged");

  std::optional<SpoolHold> hold(std::in_place, made_perch(OWL) / "spool.db", dir.path());
  ASSERT_TRUE(hold->held());
  const auto held_at = std::chrono::steady_clock::now();
  Senders senders(SENDERS);
  if (c.killed_while_held) {
    // Greeted after the senders began, so that their frames wait in the
    // inbox too; its death ends the connection with a reset, or (Wine) in
    // order.
    auto raw = raw_send(address, "as the inbox dies");
    EXPECT_EQ(hear(raw, 1), "greeting");
    EXPECT_TRUE(inbox.kill());
    (void)inbox.wait();
    const std::string heard = hear(raw);
    EXPECT_TRUE(heard == "reset" || heard == "end") << heard;
  } else if (c.hold >= 3 * zol::post::CONNECT_TIMEOUT) {
    // Well into the hold, with senders' frames waiting for the spool.
    std::this_thread::sleep_for(zol::post::CONNECT_TIMEOUT);
    // A reset, which Wine turns into an end for a connection read to its
    // end: after the greeting, both say "not kept".
    auto raw = raw_send(address, "while held");
    const std::string heard = hear(raw);
    EXPECT_TRUE(heard == "greeting, reset" || heard == "greeting, end") << heard;
  }
  std::this_thread::sleep_until(held_at + c.hold);
  const auto released_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(hold->release());
  if (!c.killed_while_held) {
    const std::string said = outcome(zol::post::deliver(OWL, "p", "after the hold"));
    const double after = seconds_since(released_at);
    EXPECT_EQ(said, "Acknowledged");
    std::printf("[ inbox    ] held spool (%s): answered %.3f s after the hold\n", c.name, after);
    EXPECT_LT(after, 1.0) << "the inbox was slow to answer again";
  }
  const auto& told = senders.stop();
  if (!c.killed_while_held) {
    EXPECT_TRUE(inbox.kill());
    (void)inbox.wait();
  }

  const auto stored = stored_bodies();
  std::map<std::string, int> said;
  std::vector<std::string> untrue;
  for (const auto& of_one : told) {
    for (const auto& t : of_one) {
      ++said[t.outcome.starts_with("error") ? "error" : t.outcome];
      const bool kept = stored.contains(t.body);
      if (t.outcome == "Live" || ((t.outcome == "Acknowledged" || t.outcome == "Queued") && !kept)) {
        untrue.push_back(t.body + ": " + t.outcome + (kept ? ", kept" : ", not kept"));
      }
    }
  }
  std::printf("[ inbox    ] held spool (%s): %d acknowledged, %d queued, %d live, %d told it failed\n", c.name,
              said["Acknowledged"], said["Queued"], said["Live"], said["error"]);
  EXPECT_TRUE(untrue.empty()) << untrue.size() << " senders were told what is not so, the first: " << untrue.front();
  if (c.hold >= 3 * zol::post::CONNECT_TIMEOUT || c.killed_while_held) {
    EXPECT_GT(said["Queued"] + said["error"], 0) << "no sender met the hold";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldSpool,
                         ::testing::Values(HoldCase{"brief", 300ms, false},
                                           HoldCase{"longer_than_a_sender_waits", 8s, false},
                                           HoldCase{"killed_while_held", 3s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CloseFailureCase {
  const char* name;
  // A frame comes while closing; else two stored messages wait, not handed
  // out.
  bool frame_while_closing;
};

void PrintTo(const CloseFailureCase& c, std::ostream* os) { *os << c.name; }

class InboxCloseFailure : public TempHome, public ::testing::WithParamInterface<CloseFailureCase> {};

// Another program holds the spool while the inbox closes, for longer than
// a sender waits. A frame read while closing: close() ends within its
// bound, drops the frame with a reset while its sender still waits (that
// sender queues it), and says so with their number. Messages stored and
// not handed out: close() tries to give back their leases for as long as
// it may, then says why it could not. Either way every later close(), and
// next(), report that same first failure.
TEST_P(InboxCloseFailure, EveryCloseReportsTheFirstFailure) {
  const CloseFailureCase& c = GetParam();
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(zol::spool::open_spool(inbox->perch()));
  if (!c.frame_while_closing) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", "m" + std::to_string(i))), "Acknowledged");
    }
  }
  TempDir dir;
  // Held past the give-back's minute of tries.
  SpoolHold hold(inbox->perch() / "spool.db", dir.path(), 100s);
  ASSERT_TRUE(hold.held());
  std::optional<RawSender> sender;
  if (c.frame_while_closing) {
    sender.emplace(raw_send(inbox->address(), "while closing"));
    ASSERT_EQ(hear(*sender, 1), "greeting");
  }
  const auto start = std::chrono::steady_clock::now();
  auto closed = inbox->close();
  const double took = seconds_since(start);
  const std::string heard = sender ? hear(*sender) : "";
  EXPECT_TRUE(hold.release());

  ASSERT_FALSE(closed) << "close() said all went well";
  const std::string first = closed.error().message();
  if (c.frame_while_closing) {
    EXPECT_NE(first.find("1 message(s) read while closing are not in the spool of " + std::string(OWL)),
              std::string::npos)
        << first;
    EXPECT_TRUE(heard == "reset" || heard == "end") << heard;
    EXPECT_LT(took, 2.0 * std::chrono::duration<double>(zol::post::ANSWER_TIMEOUT).count());
    EXPECT_EQ(spooled_rows(OWL), 0);
  } else {
    EXPECT_EQ(closed.error().sqlite_code() & 0xff, SQLITE_BUSY) << first;
    EXPECT_EQ(spooled_rows(OWL), 2);
  }
  for (int again = 2; again <= 3; ++again) {
    auto closed_again = inbox->close();
    ASSERT_FALSE(closed_again) << "close() #" << again << " said all went well";
    EXPECT_EQ(closed_again.error().message(), first);
  }
  auto next = inbox->next(0ms);
  ASSERT_FALSE(next) << "next() after the failed close";
  EXPECT_EQ(next.error().message(), first);
}

INSTANTIATE_TEST_SUITE_P(Cases, InboxCloseFailure,
                         ::testing::Values(CloseFailureCase{"frames_unkept_at_close", true},
                                           CloseFailureCase{"give_back_on_a_held_spool", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a registration that leads to another owl's inbox ------------------------------

enum class RegisteredPid { Own, OtherLiving, Gone };

struct WrongOwlCase {
  const char* name;
  const char* address;  // {P}: the port of owl b's inbox
  RegisteredPid pid;
  bool registration_kept;
};

void PrintTo(const WrongOwlCase& c, std::ostream* os) { *os << c.name; }

class WrongOwl : public TempHome, public ::testing::WithParamInterface<WrongOwlCase> {
 protected:
  TempDir dir_;
};

// Owl a's registration leads to the inbox of owl b, which this process
// holds: a's message goes to a's spool, and b's inbox sees none of it. Only
// a loopback address whose listener is the registered process's may go
// live; a registration whose process is gone is cleaned on the way.
TEST_P(WrongOwl, QueuesForTheRightOwlAndTheOtherGetsNothing) {
  const auto& c = GetParam();
  if (c.pid == RegisteredPid::OtherLiving) {
    if (auto why = zol::test::owner_check_unavailable()) GTEST_SKIP() << *why;
  }
  const fs::path owlery = zol::home::owlery_dir();
  auto b = Inbox::open("owl-b");
  ASSERT_TRUE(b) << b.error().message();
  const std::string port = b->address().substr(b->address().rfind(':') + 1);
  std::string address = c.address;
  address.replace(address.find("{P}"), 3, port);

  std::optional<zol::platform::Child> other;
  std::uint32_t pid = zol::platform::current_process_id();
  if (c.pid == RegisteredPid::OtherLiving) {
    other = zol::test::spawn_child("wait_for_file", {zol::platform::path_to_utf8(dir_.path() / "stop")});
    pid = other->id();
  } else if (c.pid == RegisteredPid::Gone) {
    auto gone = zol::test::spawn_child("wait_for_file", {zol::platform::path_to_utf8(dir_.path() / "stop")});
    ASSERT_TRUE(gone.kill());
    (void)gone.wait();
    pid = gone.id();
  }
  ASSERT_TRUE(zol::registry::register_agent("owl-a", address, pid, owlery));

  EXPECT_EQ(outcome(zol::post::deliver("owl-a", "s", "for a")), "Queued");
  auto got = b->next(200ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got) << "owl b's inbox handed out " << (*got)->body;
  EXPECT_EQ(spooled_rows("owl-b"), 0);
  const auto queued = zol::spool::take_messages("owl-a");
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].body, "for a");
  EXPECT_EQ(zol::registry::agent_address("owl-a", owlery),
            c.registration_kept ? std::optional<std::string>(address) : std::nullopt);

  // b's own senders still reach it: the refusal above was a's alone.
  EXPECT_EQ(outcome(zol::post::deliver("owl-b", "s", "for b")), "Acknowledged");
  got = b->next(10s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "for b");
  zol::test::write_bytes(dir_.path() / "stop", "");
  if (other) {
    EXPECT_EQ(other->wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongOwl,
    ::testing::Values(WrongOwlCase{"listener_of_another_living_process", "127.0.0.1:{P}", RegisteredPid::OtherLiving,
                                   true},
                      WrongOwlCase{"listener_of_a_process_that_is_gone", "127.0.0.1:{P}", RegisteredPid::Gone, false},
                      WrongOwlCase{"any_address", "0.0.0.0:{P}", RegisteredPid::Own, true},
                      WrongOwlCase{"v4_mapped_loopback", "[::ffff:127.0.0.1]:{P}", RegisteredPid::Own, true},
                      WrongOwlCase{"any_address_process_gone", "0.0.0.0:{P}", RegisteredPid::Gone, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- only the owl's own user ---------------------------------------------

// Args: directory (shared, open to every user), owl, the inbox's address,
// the inbox's pid, "other" (run as another user) or "same". Writes a frame
// to the inbox as any process may, then delivers as a sender does, from a
// home of its own in the directory whose registry leads to the inbox.
// Publishes "{dir}/answer": how the inbox answered the frame ("ack",
// "reset" or "end", after "greeting, " when it greeted), the deliver's outcome, and the bodies queued in the
// child's own spool, one a line.
ZOL_TEST_CHILD(write_as_user) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  if (args[4] == "other" && !zol::test::become_other_user()) return 20;
  zol::test::ScopedEnv home("ZOL_HOME", zol::platform::path_to_utf8(dir / ("home-" + args[4])));
  std::string answer = "reset";
  // The inbox may reset the connection before this side's connect has
  // returned: on a loaded machine the connect itself reads the reset.
  auto stream = zol::platform::connect(*zol::platform::parse_socket_address(args[2]), 5s);
  if (!stream && stream.error() != std::errc::connection_reset) return 23;
  if (stream && zol::protocol::write_message(*stream, "stranger", "raw frame") && stream->shutdown_write()) {
    stream->set_read_timeout(30s);
    std::array<char, 1> byte{};
    auto got = stream->read_some(byte);
    const bool greeted = got && *got == 1 && byte[0] == zol::protocol::GREETING;
    if (greeted) got = stream->read_some(byte);
    if (got && *got == 1 && byte[0] == zol::protocol::ACK) answer = "ack";
    if (got && *got == 0) answer = "end";
    if (!got && got.error() == std::errc::timed_out) answer = "timed out";
    if (greeted) answer = "greeting, " + answer;
  }
  if (!zol::registry::register_agent(args[1], args[2], static_cast<std::uint32_t>(std::stoul(args[3])),
                                     zol::home::owlery_dir()))
    return 21;
  answer += "\n" + outcome(zol::post::deliver(args[1], "stranger", "delivered"));
  if (zol::platform::exists(zol::home::owlery_dir())) {
    auto queued = zol::spool::take_messages(args[1]);
    if (!queued) return 22;
    for (const auto& m : *queued) answer += "\n" + m.body;
  }
  publish(dir / "answer", answer);
  return 0;
}

namespace {

struct UserCase {
  const char* name;
  bool other_user;
  const char* answer;               // what the child saw, line by line
  std::vector<std::string> handed;  // the bodies the inbox handed out
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

class InboxUser : public TempHome, public ::testing::WithParamInterface<UserCase> {
 protected:
  TempDir shared_;
};

// Loopback is open to every account: a process of another user that finds
// the port must not put words in front of the owl. It reads a reset before
// anything is read, its sender queues in its own home, and the owl's inbox
// hands out nothing; the owl's own user is served as ever (under Wine too,
// through the same look at the socket table).
TEST_P(InboxUser, OnlyTheOwlsOwnUserIsRead) {
  const UserCase& c = GetParam();
  if (c.other_user) {
    if (auto why = zol::test::other_user_unavailable()) GTEST_SKIP() << *why;
  }
  fs::permissions(shared_.path(), fs::perms::all);
  auto inbox = Inbox::open(OWL);
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto child = zol::test::spawn_child(
      "write_as_user", {zol::platform::path_to_utf8(shared_.path()), std::string(OWL), inbox->address(),
                        std::to_string(zol::platform::current_process_id()), c.other_user ? "other" : "same"});
  std::vector<std::string> handed;
  const std::string answer = zol::test::read_when_written(shared_.path() / "answer", 120s);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(answer, c.answer);
  for (;;) {
    auto got = inbox->next(handed.size() < c.handed.size() ? 10s : 200ms);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) break;
    handed.push_back((*got)->body);
  }
  EXPECT_EQ(handed, c.handed);
  std::vector<zol::inbox::Refusal> expected;
  // The raw frame's connection only: the sender's own look at the
  // listener's process is refused to another user, and it queues unasked.
  if (c.other_user) expected.push_back({std::to_string(zol::test::OTHER_USER), 1});
  const auto refusals = inbox->refusals();
  ASSERT_EQ(refusals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refusals[i].user, expected[i].user);
    EXPECT_EQ(refusals[i].count, expected[i].count);
  }
  ASSERT_TRUE(inbox->close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboxUser,
    ::testing::Values(UserCase{"another_user", true, "reset\nQueued\ndelivered", {}},
                      UserCase{"the_same_user", false, "greeting, ack\nAcknowledged", {"raw frame", "delivered"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// --- a shared inbox: the spool is every reader's -----------------------------------------

// Args: directory, owl, "shared" or "own" (the inbox's options). Publishes
// "address" once open and "taken" (the id) once next() handed it a message,
// which it never acknowledges; then holds the inbox until killed, or a minute.
ZOL_TEST_CHILD(take_and_hold) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  auto inbox = Inbox::open(args[1], {.shared = args[2] == "shared"});
  if (!inbox) {
    std::fprintf(stderr, "open: %s\n", inbox.error().message().c_str());
    return 10;
  }
  publish(dir / "address", inbox->address());
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto got = inbox->next(100ms);
    if (!got) return 12;
    if (*got) {
      publish(dir / "taken", std::to_string((*got)->id));
      break;
    }
  }
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  return 11;
}

// Args: owl. Leases what waits for an hour, as a script would, and ends
// without acknowledging it; the exit code is how many it leased.
ZOL_TEST_CHILD(lease_and_end) {
  auto got = zol::spool::lease_messages(args[0], 1h);
  return got ? static_cast<int>(got->size()) : 90;
}

// Args: directory, owl. Leases one message at a time, as another reader of
// the owl would, until "stop" appears; then publishes "leased", the bodies
// one a line. Publishes "ready" once it has looked once.
ZOL_TEST_CHILD(lease_one_by_one) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  std::string leased;
  for (bool first = true; !zol::platform::exists(dir / "stop"); first = false) {
    auto got = zol::spool::lease_messages(args[1], 1h, 1);
    if (!got) {
      std::fprintf(stderr, "lease: %s\n", got.error().message().c_str());
      return 12;
    }
    for (const auto& m : *got) leased += m.body + "\n";
    if (first) publish(dir / "ready", "1");
    if (got->empty()) std::this_thread::sleep_for(1ms);
  }
  publish(dir / "leased", leased.empty() ? "\n" : leased);
  return 0;
}

namespace {

enum class Way { Queued, Live };

std::string sent_as(Way way, std::string_view body) {
  if (way == Way::Queued) {
    const auto queued = zol::spool::enqueue(OWL, "s", body);
    return queued ? "Queued" : queued.error().message();
  }
  return outcome(zol::post::deliver(OWL, "s", body));
}

struct SharedStep {
  Way way;
  bool while_waiting;  // sent once next() is asked for it
};

struct SharedCase {
  const char* name;
  std::vector<SharedStep> steps;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedInbox : public TempHome, public ::testing::WithParamInterface<SharedCase> {};

// A shared inbox stores what it receives as waiting, where every reader of
// the owl sees it, and its next() leases the oldest message waiting, live or
// queued, to this process.
TEST_P(SharedInbox, HandsOutLiveAndQueuedMessagesOldestFirst) {
  const auto& steps = GetParam().steps;
  auto inbox = Inbox::open(OWL, {.shared = true});
  ASSERT_TRUE(inbox) << inbox.error().message();
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].while_waiting) continue;
    ASSERT_EQ(sent_as(steps[i].way, "m" + std::to_string(i)), steps[i].way == Way::Live ? "Acknowledged" : "Queued");
    EXPECT_EQ(zol::spool::count_waiting(OWL).value_or(99), ++waiting) << "message " << i << " waits for any reader";
    EXPECT_TRUE(zol::spool::has_waiting_messages(OWL)) << "message " << i;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::thread sender;
    if (steps[i].while_waiting) {
      sender = std::thread([&steps, i] { EXPECT_NE(sent_as(steps[i].way, "m" + std::to_string(i)), ""); });
    }
    auto got = inbox->next(30s);
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got) << "message " << i << " never came";
    EXPECT_EQ((*got)->body, "m" + std::to_string(i));
    EXPECT_EQ((*got)->from_id, "s");
  }
  auto none = inbox->next(0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(zol::spool::count_waiting(OWL).value_or(99), 0u) << "each one is leased once handed out";
  zol::test::sqlite::RawDb db(made_perch(OWL) / "spool.db");
  EXPECT_EQ(db.one("SELECT group_concat(DISTINCT holder) FROM leases"),
            std::to_string(zol::platform::current_process_id()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedInbox,
                         ::testing::Values(SharedCase{"queued_then_live", {{Way::Queued, false}, {Way::Live, false}}},
                                           SharedCase{"live_then_queued", {{Way::Live, false}, {Way::Queued, false}}},
                                           SharedCase{"live_while_waiting", {{Way::Queued, false}, {Way::Live, true}}},
                                           SharedCase{"queued_while_waiting",
                                                      {{Way::Live, false}, {Way::Queued, true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

class SharedReaders : public TempHome {
 protected:
  TempDir dir_;
};

// A shared inbox's next() and another process's leases compete for the same
// messages while senders deliver and queue: each message goes to one of
// them, once.
TEST_F(SharedReaders, ANextAndAnotherProcesssLeaseNeverGetTheSameMessage) {
  constexpr int EACH = 40;
  auto inbox = Inbox::open(OWL, {.shared = true});
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto other = zol::test::spawn_child("lease_one_by_one", {zol::platform::path_to_utf8(dir_.path()), std::string(OWL)});
  ASSERT_FALSE(zol::test::read_when_written(dir_.path() / "ready", 60s).empty());
  std::thread senders([] {
    for (int i = 0; i < EACH; ++i) {
      EXPECT_EQ(sent_as(Way::Live, "l" + std::to_string(i)), "Acknowledged");
      EXPECT_EQ(sent_as(Way::Queued, "q" + std::to_string(i)), "Queued");
    }
  });
  std::multiset<std::string> got;
  std::size_t by_next = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  bool sending = true;
  while (std::chrono::steady_clock::now() < give_up) {
    auto message = inbox->next(200ms);
    ASSERT_TRUE(message) << message.error().message();
    if (*message) {
      got.insert((*message)->body), ++by_next;
      continue;
    }
    if (sending) {
      // Only once every message is in can "none waits" mean all are out.
      senders.join();
      sending = false;
      continue;
    }
    if (zol::spool::count_waiting(OWL).value_or(1) == 0) break;
  }
  if (sending) senders.join();
  zol::test::write_bytes(dir_.path() / "stop", "");
  ASSERT_EQ(other.wait().value_or(-1), 0);
  const std::string leased = zol::test::read_when_written(dir_.path() / "leased", 60s);
  for (std::size_t at = 0, end; (end = leased.find('\n', at)) != std::string::npos; at = end + 1) {
    if (end > at) got.insert(leased.substr(at, end - at));
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < EACH; ++i) expected.insert({"l" + std::to_string(i), "q" + std::to_string(i)});
  std::printf("[ inbox    ] shared readers: next() got %zu of %d, the other reader %zu\n", by_next, 2 * EACH,
              got.size() - by_next);
  EXPECT_EQ(got, expected);
}

struct GoneCase {
  const char* name;
  const char* reader;  // "own" or "shared": an inbox's (take_and_hold), "script": lease_and_end
  bool comes_back;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneReader : public TempHome, public ::testing::WithParamInterface<GoneCase> {
 protected:
  TempDir dir_;
};

// A reader that held a message and is gone: the next inbox to open gives
// back what an inbox held at once, its receipt kept, not after its lease;
// a script's time lease keeps its time.
TEST_P(GoneReader, TheNextInboxGivesBackWhatAGoneInboxHeld) {
  const auto& c = GetParam();
  std::int64_t id = 0;
  if (std::string_view(c.reader) == "script") {
    ASSERT_TRUE(zol::spool::enqueue(OWL, "s", "m"));
    auto script = zol::test::spawn_child("lease_and_end", {std::string(OWL)});
    ASSERT_EQ(script.wait().value_or(-1), 1);
    id = zol::spool::pending_messages(OWL).value().at(0).id;
  } else {
    auto child =
        zol::test::spawn_child("take_and_hold", {zol::platform::path_to_utf8(dir_.path()), std::string(OWL), c.reader});
    ASSERT_FALSE(zol::test::read_when_written(dir_.path() / "address", 60s).empty());
    ASSERT_EQ(outcome(zol::post::deliver(OWL, "s", "m")), "Acknowledged");
    const std::string taken = zol::test::read_when_written(dir_.path() / "taken", 60s);
    ASSERT_FALSE(taken.empty()) << "the child never took the message";
    id = std::stoll(taken);
    ASSERT_TRUE(child.kill());
    (void)child.wait();
  }
  ASSERT_EQ(zol::spool::count_waiting(OWL).value_or(99), 0u) << "leased when its reader went";

  auto inbox = Inbox::open(OWL, {.shared = true});
  ASSERT_TRUE(inbox) << inbox.error().message();
  // Well short of the lease's 120 s: only the give-back can bring it in time.
  auto got = inbox->next(c.comes_back ? 30s : 0ms);
  ASSERT_TRUE(got) << got.error().message();
  zol::test::sqlite::RawDb db(made_perch(OWL) / "spool.db");
  if (c.comes_back) {
    ASSERT_TRUE(*got) << "still leased to the reader that is gone";
    EXPECT_EQ((*got)->id, id);
    EXPECT_EQ((*got)->body, "m");
    EXPECT_EQ(db.one("SELECT receipts FROM leases WHERE id = ?1", {id}), "2");
  } else {
    EXPECT_FALSE(*got) << "a time lease ended early";
    EXPECT_EQ(zol::spool::count_waiting(OWL).value_or(99), 0u);
    EXPECT_EQ(db.one("SELECT receipts FROM leases WHERE id = ?1", {id}), "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneReader,
                         ::testing::Values(GoneCase{"an_inbox", "own", true},
                                           GoneCase{"a_shared_inbox", "shared", true},
                                           GoneCase{"a_script_s_lease", "script", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
