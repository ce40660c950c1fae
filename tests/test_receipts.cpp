// Message ids and receipts: a message stored once whatever path and retry
// brings it, and what became of it, asked by its id.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include <zol/lease.hpp>
#include <zol/receipts.hpp>
#include <zol/spool.hpp>

#include "common/spool_db.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zol::spool::ReaderKind;
using zol::spool::Receipt;
using zol::spool::ReceiptState;
using zol::test::sqlite::RawDb;

namespace zol::spool {
void PrintTo(const Receipt& r, std::ostream* os) {
  static constexpr const char* kState[] = {"Unknown", "Queued", "Leased", "Read", "Dead"};
  *os << "{" << r.message_id << ", " << kState[static_cast<int>(r.state)] << ", '" << r.reader << "', " << r.at_ms
      << "}";
}
}  // namespace zol::spool

namespace {

constexpr std::string_view kOwl = "render-owl";

// A home of its own, and the clock and the retention as the system has them
// again afterwards.
class Ids : public zol::test::TempHome {
 public:
  ~Ids() override {
    zol::platform::set_utc_offset({});
    zol::spool::set_receipt_retention(-1ms);
  }
  fs::path spool() const { return home() / "owlery" / std::string(kOwl) / "spool.db"; }
  std::string rows() const { return RawDb(spool()).one("SELECT count(*) FROM messages"); }
  static void move_clock(std::chrono::milliseconds by) { zol::platform::set_utc_offset(by); }
  static void send(std::string_view id, std::string_view body = "b") {
    ASSERT_TRUE(zol::spool::enqueue(kOwl, zol::Outgoing{"s", body, id}));
  }
  static Receipt receipt(const std::string& id) {
    auto got = zol::spool::receipts(kOwl, std::span(&id, 1));
    EXPECT_TRUE(got) << got.error().message();
    return got && got->size() == 1 ? got->front() : Receipt{"failed", ReceiptState::Unknown, {}, 0};
  }
  // What an inbox stores of frames that carry these ids, the first `leased`
  // leased to it.
  std::vector<zol::Message> receive(std::vector<std::string> ids, std::size_t leased = 0,
                                    ReaderKind reader = ReaderKind::Other) {
    auto conn = zol::spool::open_spool(spool().parent_path());
    EXPECT_TRUE(conn) << conn.error().message();
    std::vector<zol::Message> frames;
    for (auto& id : ids) frames.push_back({0, "s", "frame", 0, {}, std::move(id)});
    if (!conn) return frames;
    const auto stored = zol::spool::insert_received(*conn, frames, leased, zol::spool::unix_now_ms() + 3'600'000,
                                                    zol::platform::current_process_id(), reader);
    EXPECT_TRUE(stored) << stored.error().message();
    return frames;
  }
};

std::vector<std::string> ids_of(const std::vector<zol::Message>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.message_id);
  return ids;
}

TEST_F(Ids, NewIdsAreRandomUuidsInLowerCase) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = zol::new_message_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  // Another process draws other ids: the source is no seed of a fixed default.
  auto child = zol::test::spawn_child("write_new_id", {zol::platform::path_to_utf8(home() / "child-id")});
  const auto code = child.wait();
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0);
  const std::string theirs = zol::test::read_bytes(home() / "child-id");
  EXPECT_TRUE(std::regex_match(theirs, uuid)) << theirs;
  EXPECT_FALSE(seen.contains(theirs));
}

ZOL_TEST_CHILD(write_new_id) {
  zol::test::write_bytes(zol::platform::path_from_utf8(args[0]), zol::new_message_id());
  return 0;
}

// A given id is 1 to 128 printable ASCII characters; any other is refused
// before anything is made, on every path that stores.
TEST_F(Ids, GivenIdsOutsidePrintableAsciiOrTooLongAreRefused) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(129, 'x'), false}, {"line\nfeed", false}, {std::string("nul\0", 4), false}, {"\x7f", false},
      {"caf\xc3\xa9", false},         {"a", true},           {std::string(128, '~'), true},    {" spaced: <id> ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto queued = zol::spool::enqueue(kOwl, zol::Outgoing{"s", "b", c.id});
    EXPECT_EQ(static_cast<bool>(queued), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(queued.error().kind(), zol::Error::Kind::Refused) << queued.error().message();
    EXPECT_FALSE(zol::platform::exists(home() / "owlery")) << "a refused id made the owlery";
  }
  auto conn = zol::spool::open_spool(spool().parent_path());
  ASSERT_TRUE(conn);
  std::vector<zol::Message> frames{{0, "s", "kept", 0, {}, "fine"}, {0, "s", "refused", 0, {}, "bad\tid"}};
  const auto stored = zol::spool::insert_received(*conn, frames, 0, 0, 0);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), zol::Error::Kind::Refused);
  EXPECT_EQ(rows(), "3") << "a refused batch stored some of its frames";
}

// Every path that reads a message gives its id back; a row from a sender
// that gives none reads without one.
TEST_F(Ids, EveryReadGivesTheMessageIdBack) {
  const std::string large(zol::spool::LARGE_BODY + 1, 'L');
  send("small");
  send("large", large);
  RawDb(spool()).exec("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'older sender', 1)");
  const std::vector<std::string> all{"small", "large", ""};
  EXPECT_EQ(ids_of(zol::spool::pending_messages(kOwl).value()), all);
  // The large body is read apart from the other columns.
  EXPECT_EQ(ids_of(zol::spool::lease_messages(kOwl, 0s).value()), all);
  RawDb(spool()).exec("UPDATE leases SET dead = 1");
  std::vector<std::string> dead;
  const auto letters = zol::spool::dead_letters(kOwl).value();
  for (const auto& d : letters) dead.push_back(d.message.message_id);
  EXPECT_EQ(dead, all);
  const std::int64_t ids[] = {1, 2, 3};
  ASSERT_TRUE(zol::spool::revive_messages(kOwl, ids));
  EXPECT_EQ(ids_of(zol::spool::take_messages(kOwl).value()), all);
  // An enqueue without an id gets one of its own.
  ASSERT_TRUE(zol::spool::enqueue(kOwl, "s", "no id given"));
  const auto made = zol::spool::pending_messages(kOwl).value();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].message_id.size(), 36u);
}

// The same id, by whatever path and however often, is one message while
// the spool knows it: waiting, or read within the retention. Past that it
// is a new message.
TEST_F(Ids, AMessageIdIsStoredOnce) {
  const auto ack_all = [] {
    auto leased = zol::spool::lease_messages(kOwl, 1h);
    ASSERT_TRUE(leased);
    std::vector<std::string> leases;
    for (const auto& m : *leased) leases.push_back(m.lease);
    ASSERT_TRUE(zol::spool::ack_leases(kOwl, leases));
  };
  const struct {
    const char* name;
    std::function<void(Ids&)> steps;
    std::string rows;
    ReceiptState state;
  } cases[] = {
      {"enqueued twice",
       [](Ids&) {
         send("m-1");
         send("m-1");
       },
       "1", ReceiptState::Queued},
      {"received, then enqueued",
       [](Ids& t) {
         EXPECT_NE(t.receive({"m-1"})[0].id, 0);
         send("m-1");
       },
       "1", ReceiptState::Queued},
      {"enqueued, then received",
       [](Ids& t) {
         send("m-1");
         const auto again = t.receive({"m-1"}, 1);
         EXPECT_EQ(again[0].id, 0) << "a message stored before comes back as stored now";
         EXPECT_EQ(again[0].lease, "");
       },
       "1", ReceiptState::Queued},
      {"twice in one batch, the first leased",
       [](Ids& t) {
         const auto got = t.receive({"m-1", "m-1"}, 1);
         EXPECT_NE(got[0].id, 0);
         EXPECT_EQ(got[1].id, 0);
       },
       "1", ReceiptState::Leased},
      {"read, then sent again while its receipt is kept",
       [&](Ids&) {
         send("m-1");
         ack_all();
         send("m-1");
         move_clock(zol::spool::RECEIPT_RETENTION - 1min);
         send("m-1");
       },
       "0", ReceiptState::Read},
      {"read, then sent again past the retention",
       [&](Ids&) {
         send("m-1");
         ack_all();
         move_clock(zol::spool::RECEIPT_RETENTION + 1min);
         send("m-1");
       },
       "1", ReceiptState::Queued},
      {"read, then sent again past a shorter retention",
       [&](Ids&) {
         zol::spool::set_receipt_retention(1h);
         send("m-1");
         ack_all();
         move_clock(61min);
         send("m-1");
       },
       "1", ReceiptState::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / "owlery");
    move_clock({});
    zol::spool::set_receipt_retention(-1ms);
    c.steps(*this);
    EXPECT_EQ(rows(), c.rows);
    EXPECT_EQ(RawDb(spool()).one("SELECT count(*) FROM message_ids"), c.rows);
    EXPECT_EQ(receipt("m-1").state, c.state);
    EXPECT_EQ(receipt("m-2").state, ReceiptState::Unknown);
  }
}

// A receipt through every state: what is read says by which reader kind and
// when, after its body left the spool, until the retention ends.
TEST_F(Ids, AReceiptFollowsTheMessage) {
  const auto now = [] { return zol::spool::unix_now_ms(); };
  using Finish = std::function<void(const std::string& id)>;
  const auto lease_one = [](ReaderKind kind) {
    auto leased = zol::spool::lease_messages(kOwl, 1h, 1, zol::spool::LEASE_MAX_BYTES, kind);
    EXPECT_TRUE(leased && leased->size() == 1);
    return leased && !leased->empty() ? leased->front() : zol::Message{};
  };
  const struct {
    const char* name;
    Finish read;
    const char* reader;
  } paths[] = {
      {"ack_leases of an mcp lease",
       [&](const std::string&) {
         const auto m = lease_one(ReaderKind::Mcp);
         EXPECT_EQ(receipt(m.message_id).state, ReceiptState::Leased);
         EXPECT_EQ(receipt(m.message_id).reader, "mcp");
         ASSERT_TRUE(zol::spool::ack_leases(kOwl, std::span(&m.lease, 1)));
       },
       "mcp"},
      {"ack_messages of a hook lease after an mcp one",
       [&](const std::string&) {
         // The latest lease names the reader.
         const std::int64_t id[] = {lease_one(ReaderKind::Mcp).id};
         ASSERT_TRUE(zol::spool::release_messages(kOwl, id));
         EXPECT_EQ(lease_one(ReaderKind::Hook).id, id[0]);
         ASSERT_TRUE(zol::spool::ack_messages(kOwl, id));
       },
       "hook"},
      {"a Lease of listen, shown and finished",
       [](const std::string&) {
         auto lease = zol::spool::Lease::take(kOwl, 1h, 1, zol::spool::LEASE_MAX_BYTES, ReaderKind::Listen);
         ASSERT_TRUE(lease);
         lease->shown();
         EXPECT_EQ(lease->finish().acknowledged, 1u);
       },
       "listen"},
      {"an inbox's lease, held",
       [](const std::string&) {
         const auto m = zol::spool::lease_held(kOwl, 1h, 1, zol::spool::LEASE_MAX_BYTES,
                                               zol::platform::current_process_id(), ReaderKind::Inbox);
         ASSERT_TRUE(m && m->size() == 1);
         ASSERT_TRUE(zol::spool::ack_leases(kOwl, std::span(&m->front().lease, 1)));
       },
       "inbox"},
      {"taken", [](const std::string&) { ASSERT_EQ(zol::spool::take_messages(kOwl).value().size(), 1u); }, ""},
      {"marked delivered, never leased",
       [](const std::string&) {
         const std::int64_t id[] = {zol::spool::pending_messages(kOwl).value().at(0).id};
         ASSERT_TRUE(zol::spool::mark_delivered(kOwl, id));
       },
       ""},
  };
  int n = 0;
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    move_clock({});
    const std::string id = "m-" + std::to_string(n++);
    EXPECT_EQ(receipt(id), (Receipt{id, ReceiptState::Unknown, {}, 0}));
    const std::int64_t sent = now();
    send(id);
    const Receipt queued = receipt(id);
    EXPECT_EQ(queued.state, ReceiptState::Queued);
    EXPECT_EQ(queued.at_ms / 1000, sent / 1000);
    const std::int64_t before = now();
    p.read(id);
    const std::int64_t after = now();
    EXPECT_EQ(rows(), "0") << "the body is gone";
    const Receipt read = receipt(id);
    EXPECT_EQ(read.state, ReceiptState::Read);
    EXPECT_EQ(read.reader, p.reader);
    EXPECT_GE(read.at_ms, before);
    EXPECT_LE(read.at_ms, after);
    move_clock(zol::spool::RECEIPT_RETENTION - 1min);
    EXPECT_EQ(receipt(id).state, ReceiptState::Read);
    move_clock(zol::spool::RECEIPT_RETENTION + 1min);
    EXPECT_EQ(receipt(id).state, ReceiptState::Unknown) << "kept past the retention";
  }
  // An acknowledgement past the retention takes the receipts of all those
  // above out of the spool.
  move_clock({});
  send("fresh");
  move_clock(zol::spool::RECEIPT_RETENTION + 1min);
  send("later");
  EXPECT_EQ(zol::spool::take_messages(kOwl).value().size(), 2u);
  EXPECT_EQ(zol::test::sqlite::render(RawDb(spool()).rows("SELECT message_id FROM receipts ORDER BY message_id")),
            (std::vector<std::vector<std::string>>{{"fresh"}, {"later"}}));
}

// Leased while a lease holds it, with its reader and the lease's end; queued
// again once the lease runs out or is released; dead after too many.
TEST_F(Ids, LeasedQueuedAndDeadAsTheLeasesGo) {
  send("m");
  const std::int64_t before = zol::spool::unix_now_ms();
  auto leased = zol::spool::lease_messages(kOwl, 1h, 1, zol::spool::LEASE_MAX_BYTES, ReaderKind::Hook);
  ASSERT_TRUE(leased && leased->size() == 1);
  Receipt r = receipt("m");
  EXPECT_EQ(r.state, ReceiptState::Leased);
  EXPECT_EQ(r.reader, "hook");
  EXPECT_GE(r.at_ms, before + 3'600'000);
  move_clock(2h);
  EXPECT_EQ(receipt("m").state, ReceiptState::Queued) << "a lease that ran out";
  for (std::uint32_t i = 1; i < zol::spool::MAX_RECEIPTS; ++i) ASSERT_TRUE(zol::spool::lease_messages(kOwl, 0s));
  ASSERT_TRUE(zol::spool::lease_messages(kOwl, 0s));
  EXPECT_EQ(receipt("m").state, ReceiptState::Dead);
  // Looked at for many ids at once, in the order asked.
  const std::vector<std::string> asked{"none", "m", "none"};
  const auto all = zol::spool::receipts(kOwl, asked).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].message_id, "none");
  EXPECT_EQ(all[1].state, ReceiptState::Dead);
  EXPECT_EQ(all[2].state, ReceiptState::Unknown);
}

// A message kept dead on arrival (one the relay could not hand over) is a
// dead letter at once: listed, never leased, no wake-up, stored once by its
// id, and revived like any other.
TEST_F(Ids, KeptDeadOnArrival) {
  ASSERT_TRUE(zol::spool::keep_dead(kOwl, zol::Outgoing{"s", "poison", "d-1"}));
  ASSERT_TRUE(zol::spool::keep_dead(kOwl, zol::Outgoing{"s", "poison", "d-1"}));
  send("d-1");
  EXPECT_EQ(rows(), "1");
  EXPECT_FALSE(zol::spool::has_waiting_messages(kOwl));
  EXPECT_EQ(zol::spool::count_waiting(kOwl).value(), 0u);
  EXPECT_TRUE(zol::spool::lease_messages(kOwl, 1h).value().empty());
  EXPECT_EQ(receipt("d-1").state, ReceiptState::Dead);
  const auto letters = zol::spool::dead_letters(kOwl).value();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].message.body, "poison");
  EXPECT_EQ(letters[0].receipts, zol::spool::MAX_RECEIPTS);
  const std::int64_t id[] = {letters[0].message.id};
  ASSERT_TRUE(zol::spool::revive_messages(kOwl, id));
  EXPECT_EQ(ids_of(zol::spool::take_messages(kOwl).value()), std::vector<std::string>{"d-1"});
  EXPECT_FALSE(zol::spool::keep_dead(kOwl, zol::Outgoing{"a\nb", "x", "d-2"})) << "a sender enqueue refuses";
}

// A reader of the version before ids reads and writes a spool of this one
// as its own: the messages table and its rows are where it looks. What it
// consumes was read, though it keeps no receipt, and stays stored once.
TEST_F(Ids, AnOlderReaderStillReadsTheSpool) {
  send("m-1", "first");
  send("m-2", "second");
  RawDb db(spool());
  constexpr std::string_view kOlderPending =
      "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER) FROM messages AS m "
      "WHERE m.delivered = 0 AND m.deferred = 0 AND NOT (m.ttl_seconds > 0 AND m.created_at + m.ttl_seconds <= ?1) "
      "ORDER BY m.id";
  std::vector<std::string> bodies;
  for (const auto& row : zol::test::sqlite::render(db.rows(kOlderPending, {zol::spool::unix_now_ms() / 1000}))) {
    bodies.push_back(row.at(2));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"})) << db.last_error();
  // Its lease and its acknowledgement, in its own words.
  ASSERT_EQ(db.exec("INSERT INTO leases (id, until_ms, receipts, dead, holder, serial) VALUES (1, 0, 1, 0, 0, 1) "
                    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1"),
            SQLITE_OK)
      << db.last_error();
  ASSERT_EQ(db.exec("DELETE FROM messages WHERE id = 1; DELETE FROM leases WHERE id = 1"), SQLITE_OK);
  EXPECT_EQ(receipt("m-1"), (Receipt{"m-1", ReceiptState::Read, {}, 0}));
  send("m-1", "first");
  EXPECT_EQ(rows(), "1");
}

// A look at a spool of the version before ids answers from what it has and
// leaves its file as it was; the first writer brings it to this version.
TEST_F(Ids, ReceiptsOfAnOlderSpoolOnlyLook) {
  fs::create_directories(spool().parent_path());
  {
    RawDb db(spool(), zol::test::sqlite::Open::Create);
    ASSERT_EQ(db.exec("PRAGMA journal_mode=WAL;"
                      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                      "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                      "CREATE TABLE leases (id INTEGER PRIMARY KEY, until_ms INTEGER NOT NULL DEFAULT 0, "
                      "receipts INTEGER NOT NULL DEFAULT 0, dead INTEGER NOT NULL DEFAULT 0, "
                      "holder INTEGER NOT NULL DEFAULT 0, serial INTEGER NOT NULL DEFAULT 0);"
                      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1);"
                      "INSERT INTO leases (id, until_ms, receipts, serial) VALUES (1, 9000000000000, 1, 1);"
                      "PRAGMA user_version = 1"),
              SQLITE_OK)
        << db.last_error();
  }
  const std::string bytes = zol::test::read_bytes(spool());
  EXPECT_EQ(receipt("m-1").state, ReceiptState::Unknown);
  const auto waiting = zol::spool::pending_messages(kOwl).value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].message_id, "");
  EXPECT_TRUE(zol::test::read_bytes(spool()) == bytes) << "a look changed the file";
  send("m-1");
  EXPECT_EQ(RawDb(spool()).one("PRAGMA user_version"), "2");
  EXPECT_EQ(receipt("m-1").state, ReceiptState::Queued);
  EXPECT_EQ(RawDb(spool()).one("SELECT reader FROM leases WHERE id = 1"), "");
}

TEST_F(Ids, AnOwlWithoutASpoolKnowsNoIdAndNothingIsMade) {
  EXPECT_EQ(receipt("m-1"), (Receipt{"m-1", ReceiptState::Unknown, {}, 0}));
  EXPECT_FALSE(zol::platform::exists(home() / "owlery"));
  const std::string id = "m";
  EXPECT_EQ(zol::spool::receipts("../escape", std::span(&id, 1)).error().kind(), zol::Error::Kind::Refused);
}

}  // namespace
