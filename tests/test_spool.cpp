/*
 * Runs the spool's calls against real SQLite files below a temporary home and checks the result
 * through a second, raw connection to the same file. A message takes one path: enqueue commits a
 * row to spool.db in the owl's perch and then leaves an empty .has-messages marker; a reader
 * removes the marker before it reads, then takes the rows outright or leases them and later
 * acknowledges or releases them. Expectations rest on three pieces of shared state: the messages
 * table, the leases table and the marker. Tests about processes start ZOL_TEST_CHILD bodies by
 * name and talk to them through files and exit codes, with "ready" files awaited before "go" is
 * written. Older table layouts are built by hand in SQL, so that the migration done by the first
 * writing call can be checked against them.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/receipts.hpp>
#include <zol/spool.hpp>

#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using zol::spool::enqueue;
using zol::spool::mark_delivered;
using zol::spool::pending_messages;
using zol::spool::take_messages;

namespace zol::spool {
// A failure shows the message, not its bytes.
void PrintTo(const Message& m, std::ostream* os) {
  *os << "{id " << m.id << ", from " << m.from_id << ", body " << m.body.substr(0, 40) << ", created_at "
      << m.created_at << ", lease " << m.lease << "}";
}
void PrintTo(const StaleLease& s, std::ostream* os) {
  // Indexed by the numeric value of the reason, so the names must stand in the order of the
  // enumerators of Why. A reason added there needs its name here at the same place, or a failing
  // test prints the wrong word.
  static constexpr const char* kWhy[] = {"HeldByAnother", "LeasedSince", "Gone", "HeldNow"};
  *os << "{" << s.lease << ", " << kWhy[static_cast<int>(s.why)] << "}";
}
}  // namespace zol::spool

namespace {

using zol::test::sqlite::Open;
using zol::test::sqlite::RawDb;
using zol::test::sqlite::render;

// The text is compared with sqlite_master, where SQLite keeps the CREATE statement with its line
// breaks and indentation. Changing even a space here makes the comparison fail. It has no closing
// semicolon, so tests that run it as the start of a longer script add one.
constexpr std::string_view kTableSql =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Whole seconds since the epoch, the unit of created_at. The fraction is cut off, so a row written
// between two calls has a created_at no smaller than the first result and no larger than the
// second, which is how tests bound a time they cannot know.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fixture whose home is a fresh temporary directory, so spools made by one test are not met by the
// next. Its helpers name places on disk only; they create nothing, which lets a test ask about a
// perch before it exists.
class Spool : public zol::test::TempHome {
 protected:
  // Holds for ids that map straight to a directory in the owlery. An id such as scout-w2 lives
  // deeper, in owlery/scout/nested/scout-w2, and a test that uses one must build that path itself.
  fs::path perch(std::string_view flat_id) const { return home() / "owlery" / zol::platform::path_from_utf8(flat_id); }
  static bool has_marker(const fs::path& perch) { return zol::platform::exists(perch / ".has-messages"); }
};

// Starts from an empty home, so the first enqueue has to make the directories, the database, its
// table and the marker by itself. The second one then shows that an existing spool is added to and
// that the marker stays empty.
TEST_F(Spool, FirstEnqueuesCreateNestedPerchTableRowsAndEmptyMarker) {
  // The id scout-w2 belongs under its parent: the part before -w2 names the directory in the
  // owlery, and the whole id names the one inside nested.
  const fs::path p = home() / "owlery" / "scout" / "nested" / "scout-w2";
  const std::int64_t before = now_secs();
  ASSERT_TRUE(enqueue("scout-w2", "ostrel-sync-prompt", "first"));
  const std::int64_t after = now_secs();
  ASSERT_TRUE(zol::platform::is_directory(p));
  EXPECT_EQ(zol::test::read_bytes(p / ".has-messages"), "");
  ASSERT_TRUE(has_marker(p));
  ASSERT_TRUE(enqueue("scout-w2", "other", "second"));
  EXPECT_EQ(fs::file_size(p / ".has-messages"), 0u);

  RawDb db(p / "spool.db");
  EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'messages'"), kTableSql);
  // WAL mode is recorded in the database file, so this separate connection reports what enqueue
  // set up and not a setting of its own.
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
  const auto rows =
      render(db.rows("SELECT id, from_id, body, ttl_seconds, delivered, deferred, typeof(created_at), created_at "
                     "FROM messages ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  // The time in column 7 is not known in advance, so the row's own value is put into the expected
  // row, where it compares equal to itself. The bounds further down are the real check of it.
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"1", "ostrel-sync-prompt", "first", "0", "0", "0", "integer", rows[0][7]}));
  EXPECT_EQ(rows[1][0], "2");
  EXPECT_EQ(rows[1][1], "other");
  const std::int64_t created = std::stoll(rows[0][7]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
}

// A sender and a body are bytes with a length, not C strings. The messages are queued in the order
// of the cases and read back by id, so row i belongs to case i.
TEST_F(Spool, SenderAndBodyAreStoredByteForByte) {
  struct Case {
    const char* what;
    std::string_view sender;
    std::string_view body;
  };
  const std::string long_body(100000, 'y');
  // A default string_view has a null data pointer, and binding a null pointer in SQLite stores
  // NULL, which the NOT NULL columns refuse; it has to go in as empty text like "". The sv suffix
  // keeps the bytes after a NUL: "s\0t"sv is three bytes, while a plain literal would stop at "s".
  const Case cases[] = {
      {"empty views", std::string_view{}, std::string_view{}},           {"empty texts", "", ""},
      {"line feeds and quotes", "a'b", "line 1\nline 2\r\n\"x\" ?1 %s"}, {"NUL inside", "s\0t"sv, "a\0b\0"sv},
      {"non-ASCII", "\xc3\xa9", "\xf0\x9f\xa6\x89 \xe2\x80\x8f"},        {"long", "x", long_body},
  };
  for (const auto& c : cases) ASSERT_TRUE(enqueue("render-owl", c.sender, c.body)) << c.what;
  RawDb db(perch("render-owl") / "spool.db");
  const auto rows = render(db.rows("SELECT from_id, body, typeof(from_id), typeof(body) FROM messages ORDER BY id"));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(rows[i][0], cases[i].sender);
    EXPECT_EQ(rows[i][1], cases[i].body);
    // The storage class is checked apart from the bytes, since a value bound as a blob would have
    // the same bytes and yet compare unequal to text in SQL.
    EXPECT_EQ(rows[i][2], "text");
    EXPECT_EQ(rows[i][3], "text");
  }
  // The owl id chooses the perch and is stored nowhere.
  EXPECT_EQ(db.one("SELECT count(*) FROM messages WHERE from_id = 'render-owl' OR body = 'render-owl'"), "0");
}

// The id reaches the file system as UTF-8 and SQLite gets the same name,
// never a code-page rendering of it.
TEST_F(Spool, NonAsciiOwlIdGetsThePerchNamedByItsUtf8) {
  // The bytes spell é, t, é, a hyphen and U+2603. The first three characters include one that many
  // code pages have, the last one that hardly fits a code page, so both a wrong conversion and a
  // lossy one would change the directory's name.
  const std::string id = "\xc3\xa9t\xc3\xa9-\xe2\x98\x83";
  ASSERT_TRUE(enqueue(id, "s", "b"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home() / "owlery")) {
    // u8string gives UTF-8 on each platform, whatever the native encoding of paths is, so the
    // comparison with the id's bytes does not depend on the locale.
    const auto u8 = entry.path().filename().u8string();
    names.emplace_back(u8.begin(), u8.end());
  }
  // The whole listing is compared, so a second directory under another rendering of the name fails
  // the test as well as a wrong single one.
  EXPECT_EQ(names, (std::vector<std::string>{id}));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(home() / "owlery" / fs::path(std::u8string(id.begin(), id.end())))) {
    const auto u8 = entry.path().filename().u8string();
    files.emplace_back(u8.begin(), u8.end());
  }
  // The two names are looked for one at a time because SQLite may have its -wal and -shm files in
  // the same directory.
  EXPECT_TRUE(std::find(files.begin(), files.end(), "spool.db") != files.end());
  EXPECT_TRUE(std::find(files.begin(), files.end(), ".has-messages") != files.end());
}

// The marker's meaning lies in its existence, and its size is kept at zero. Content left from
// elsewhere must go when the next enqueue touches the file, and the call that writes the marker
// has to cope with a perch that is not there yet.
TEST_F(Spool, MarkerWithContentIsTruncated) {
  fs::create_directories(perch("render-owl"));
  zol::test::write_bytes(perch("render-owl") / ".has-messages", "stale content");
  ASSERT_TRUE(enqueue("render-owl", "s", "b"));
  EXPECT_EQ(fs::file_size(perch("render-owl") / ".has-messages"), 0u);

  // On its own the marker write makes a missing perch first.
  const fs::path nested = home() / "owlery" / "a" / "nested" / "a-w1";
  zol::spool::touch_has_messages(nested);
  ASSERT_TRUE(zol::platform::exists(nested / ".has-messages"));
  EXPECT_EQ(fs::file_size(nested / ".has-messages"), 0u);
}

// The spool starts with a five-column table and two rows. ALTER TABLE adds columns at the end, so
// the order by cid shows the old five first, then delivered and deferred, and the old rows read 0
// in both. The ttl of 60 survives, and the new message gets id 3, the next after the two there.
TEST_F(Spool, OlderTableGainsDeliveredAndDeferred) {
  fs::create_directories(perch("render-owl"));
  {
    // This connection is closed at the end of the block, before enqueue opens the file, so the
    // migration does not compete with it for a lock.
    RawDb db(perch("render-owl") / "spool.db", Open::Create);
    ASSERT_EQ(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'x', 1, 60), "
                      "('b', 'y', 2, 0)"),
              SQLITE_OK);
  }
  ASSERT_TRUE(enqueue("render-owl", "c", "z"));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(render(db.rows("SELECT name FROM pragma_table_info('messages') ORDER BY cid")),
            (std::vector<std::vector<std::string>>{
                {"id"}, {"from_id"}, {"body"}, {"created_at"}, {"ttl_seconds"}, {"delivered"}, {"deferred"}}));
  EXPECT_EQ(render(db.rows("SELECT id, from_id, ttl_seconds, delivered, deferred FROM messages ORDER BY id")),
            (std::vector<std::vector<std::string>>{
                {"1", "a", "60", "0", "0"}, {"2", "b", "0", "0", "0"}, {"3", "c", "0", "0", "0"}}));
}

// Three setups in which enqueue cannot store the message for three different reasons. In each the
// caller gets an error with an SQLite code, and no marker may appear, since a marker without a row
// would wake the owl for nothing.
TEST_F(Spool, FailuresLeaveNoRowAndNoMarker) {
  struct Case {
    const char* owl;
    void (*setup)(const fs::path& perch);
  };
  const Case cases[] = {
      {"no-ttl",
       [](const fs::path& p) {
         fs::create_directories(p);
         // A table without ttl_seconds is older than the layouts that get upgraded; the spool
         // opens, but the message cannot be stored in it.
         RawDb db(p / "spool.db", Open::Create);
         db.exec(
             "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
             "body TEXT NOT NULL, created_at INTEGER NOT NULL)");
       }},
      {"plain-file",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         zol::test::write_bytes(p, "not a directory");
       }},
      {"not-a-database",
       [](const fs::path& p) {
         fs::create_directories(p);
         // 8192 bytes of x are long enough for a database header but do not hold SQLite's, so the
         // file is rejected as not being a database.
         zol::test::write_bytes(p / "spool.db", std::string(8192, 'x'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owl);
    const fs::path p = perch(c.owl);
    c.setup(p);
    const auto result = enqueue(c.owl, "s", "b");
    ASSERT_FALSE(result);
    // A code other than 0 marks a failure that came from SQLite. Refused ids are told apart by a
    // code of 0 together with invalid_argument.
    EXPECT_NE(result.error().sqlite_code(), 0);
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_FALSE(has_marker(p));
    // Only this case leaves a database whose rows can be counted; the other two have a plain file
    // at the perch or one of x bytes at spool.db.
    if (zol::platform::is_directory(p) && std::string_view(c.owl) == "no-ttl") {
      RawDb db(p / "spool.db");
      EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "0");
    }
  }
  EXPECT_EQ(zol::test::read_bytes(perch("plain-file")), "not a directory");
}

// An id becomes part of a path, so one that could leave the owlery, or name something other than
// its own directory, must be turned down before the first directory is made.
TEST_F(Spool, UnsafeIdsAreRefusedBeforeAnythingIsCreated) {
  // This home does not exist yet, so whatever a refused call creates shows up as the home itself
  // appearing.
  const fs::path fresh = home() / "fresh";
  zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(fresh));
  // Separators, a drive colon, a NUL and the dot names would change where the path leads. The ids
  // with a suffix, such as ..-ostrel and .-w3, are there because the part before the suffix can
  // become a directory of its own. The bytes \xff and \xfe occur nowhere in UTF-8, and \xc0\xaf is
  // an overlong form of the slash.
  std::vector<std::string_view> ids = {""sv,     "."sv,       ".."sv,      "../escape"sv, "a/b"sv,
                                       "a\\b"sv, "c:x"sv,     "C:"sv,      "a\0b"sv,      "..-ostrel"sv,
                                       ".-w3"sv, "../x-w1"sv, "owl\xff"sv, "owl\xfe"sv,   "x\xc0\xaf-w1"sv};
  // Windows drops a dot or a space at the end of a name, so "a." would open the directory of "a".
  // Its device names are reserved with an extension too, as in con.txt, and the last two show that
  // a device name before a suffix is refused as well.
  if constexpr (zol::platform::is_windows) {
    for (const auto id : {"a."sv, "a "sv, "CON"sv, "nul"sv, "COM1"sv, "con.txt"sv, "LPT9.log"sv, "CONIN$"sv, "CON-w1"sv,
                          "aux-ostrel"sv}) {
      ids.push_back(id);
    }
  }
  for (const std::string_view id : ids) {
    SCOPED_TRACE(std::string(id));
    const auto result = enqueue(id, "s", "b");
    ASSERT_FALSE(result);
    // 0 shows that the id was judged before SQLite was asked to open a file.
    EXPECT_EQ(result.error().sqlite_code(), 0);
    EXPECT_EQ(result.error().code(), std::errc::invalid_argument);
  }
  EXPECT_FALSE(zol::platform::exists(fresh));
  EXPECT_FALSE(zol::platform::exists(home() / "escape"));
  EXPECT_FALSE(zol::platform::exists(home() / "x-w1"));
  // Names that only look odd are ordinary perches.
  ASSERT_TRUE(enqueue("a..b", "s", "b"));
  EXPECT_TRUE(zol::platform::exists(fresh / "owlery" / "a..b" / "spool.db"));
}

// The names in the owlery, as the file system lists them.
std::vector<std::string> listed_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(zol::platform::path_to_utf8(entry.path().filename()));
  }
  // A directory iterator promises no order, so the names are sorted before a test compares them
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// On Windows "Owl" and "owl" are one directory: the second owl must not get
// the first one's spool. Elsewhere they are two perches.
TEST_F(Spool, IdsThatDifferOnlyInCaseNeverShareAPerch) {
  // Queued first, so the perch exists under its lower-case name when the other two ids arrive.
  // Owl-w1 is nested below the directory of Owl, which on Windows would be this same one.
  ASSERT_TRUE(enqueue("owl", "s", "for owl"));
  const auto upper = enqueue("Owl", "s", "for Owl");
  const auto nested = enqueue("Owl-w1", "s", "for Owl-w1");
  RawDb db(perch("owl") / "spool.db");
  if constexpr (zol::platform::is_windows) {
    for (const auto* r : {&upper, &nested}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().sqlite_code(), 0);
      EXPECT_EQ(r->error().code(), std::errc::invalid_argument);
      // The error has to name the owl that already has the directory, in quotes, so that the
      // sender can see which id the given one collides with.
      EXPECT_NE(r->error().message().find("\"owl\""), std::string::npos) << r->error().message();
    }
    EXPECT_EQ(render(db.rows("SELECT body FROM messages")), (std::vector<std::vector<std::string>>{{"for owl"}}));
    EXPECT_EQ(listed_names(home() / "owlery"), std::vector<std::string>{"owl"});
  } else {
    ASSERT_TRUE(upper);
    ASSERT_TRUE(nested);
    EXPECT_EQ(render(db.rows("SELECT body FROM messages")), (std::vector<std::vector<std::string>>{{"for owl"}}));
    RawDb other(perch("Owl") / "spool.db");
    EXPECT_EQ(render(other.rows("SELECT body FROM messages")), (std::vector<std::vector<std::string>>{{"for Owl"}}));
  }
}

// On Windows a long file name may have a short alias that opens the same directory. An id equal to
// that alias would put its messages in the long-named owl's spool, though the two ids have no
// likeness a comparison of letters would find.
TEST_F(Spool, ShortNameOfAnotherOwlsPerchIsRefused) {
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "short 8.3 names exist only on Windows";
  // The name has 14 characters, more than the eight that a short name can hold, so a file system
  // that keeps short names must make up another one for it.
  ASSERT_TRUE(enqueue("longowlname123", "s", "for the long one"));
  const auto short_id = zol::test::short_name(perch("longowlname123"));
  // Without a short name, or with one equal to the long name, there is no second way to the
  // directory and so nothing to test.
  if (!short_id || *short_id == "longowlname123") {
    GTEST_SKIP() << "Wine gave the perch no 8.3 short name (its file systems keep none)";
  }
  SCOPED_TRACE(*short_id);
  const auto r = enqueue(*short_id, "s", "for the short one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::invalid_argument);
  RawDb db(perch("longowlname123") / "spool.db");
  EXPECT_EQ(render(db.rows("SELECT body FROM messages")),
            (std::vector<std::vector<std::string>>{{"for the long one"}}));
}

// A marker planted as a link must not let enqueue empty a file elsewhere;
// the row is already committed, so the enqueue still succeeds.
TEST_F(Spool, MarkerLinkedOutsideTheHomeIsNotWrittenThrough) {
  // Lies outside the home, so a change to the file can only come through the link.
  const zol::test::TempDir outside;
  const fs::path victim = outside.path() / "precious.txt";
  zol::test::write_bytes(victim, "keep these bytes");
  fs::create_directories(perch("render-owl"));
  std::error_code ec;
  fs::create_symlink(victim, perch("render-owl") / ".has-messages", ec);
  if (ec) {
    if constexpr (zol::platform::is_windows) GTEST_SKIP() << "Wine cannot create a symbolic link: " << ec.message();
    FAIL() << ec.message();
  }
  ASSERT_TRUE(enqueue("render-owl", "s", "b"));
  EXPECT_EQ(zol::test::read_bytes(victim), "keep these bytes");
  // symlink_status looks at the link and not at its target, so this shows that the link itself was
  // left in place and not replaced by a marker of the spool's own.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(perch("render-owl") / ".has-messages")));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(db.one("SELECT body FROM messages"), "b");
}

// O_NONBLOCK: a FIFO in the marker's place with no reader must not hang the
// sender (the test would time out).
TEST_F(Spool, MarkerThatIsAFifoDoesNotHang) {
  // Opening a FIFO for writing normally blocks until a reader opens the other end, and there is
  // none here. The enqueue must both return and report success, since its row is committed before
  // the marker is dealt with.
  fs::create_directories(perch("render-owl"));
  if (!zol::test::make_special_file(perch("render-owl") / ".has-messages", zol::test::SpecialFile::Fifo))
    GTEST_SKIP() << "no FIFOs on this OS";
  ASSERT_TRUE(enqueue("render-owl", "s", "b"));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "1");
}

// A writer that cannot get the lock waits for a limited time, then reports busy. Nothing may
// remain of the attempt, neither a row nor a marker.
TEST_F(Spool, LockedSpoolFailsWithBusyAfterTheTimeoutAndLeavesNothing) {
  // Creates the spool with its tables first, so that the raw connection has a database to lock and
  // the enqueue has nothing left to set up.
  ASSERT_TRUE(zol::spool::open_spool(perch("render-owl")));
  RawDb holder(perch("render-owl") / "spool.db");
  // BEGIN IMMEDIATE takes the write lock at once, before a statement writes. In WAL mode it stops
  // other writers but not readers.
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  const auto result = enqueue("render-owl", "s", "b");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  // SQLite may return an extended code; its low byte is the primary code, so the mask lets the
  // comparison hold for the busy variants as well.
  EXPECT_EQ(result.error().sqlite_code() & 0xff, SQLITE_BUSY);
  // The message says what was being done, names the spool that was locked,
  // then SQLite's own words.
  EXPECT_EQ(result.error().message(),
            "queue a message for render-owl: " + zol::platform::path_to_utf8(perch("render-owl") / "spool.db") +
                ": database is locked");
  // The lower limit shows that the enqueue waited and did not give up at the first refusal. If a
  // retry started a full wait of its own, two waits of at least 4.9 s would take 9.8 s and pass
  // the upper limit of 8 s.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8000ms);  // the retries share the one budget
  holder.exec("COMMIT");
  EXPECT_EQ(holder.one("SELECT count(*) FROM messages"), "0");
  EXPECT_FALSE(has_marker(perch("render-owl")));
}

// Each call says what it was doing, before the spool's own words.
TEST_F(Spool, AFailureInTheSpoolSaysWhatTheCallWasDoing) {
  ASSERT_TRUE(enqueue("render-owl", "s", "b"));
  RawDb holder(perch("render-owl") / "spool.db");
  // Readers too wait for a connection that holds the file alone.
  ASSERT_EQ(holder.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM messages"), SQLITE_OK);
  const std::int64_t ids[] = {1};
  const std::string leases[] = {"1:1"};
  // The calls return different expected types, so a generic lambda reduces each result to its
  // message. A call that succeeds yields "no error", which fails the checks below with a readable
  // text.
  const auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };
  // Each entry pairs the words that must open the message with a call. Two pairs of calls share
  // their words: acknowledging by id or by lease reads the same to the user, and so does
  // releasing.
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"queue a message for render-owl", [&] { return error_of(enqueue("render-owl", "s", "b")); }},
      {"read messages for render-owl", [&] { return error_of(pending_messages("render-owl")); }},
      {"take messages for render-owl", [&] { return error_of(take_messages("render-owl")); }},
      {"mark messages delivered for render-owl", [&] { return error_of(mark_delivered("render-owl", ids)); }},
      {"lease messages for render-owl", [&] { return error_of(zol::spool::lease_messages("render-owl", 1h)); }},
      {"acknowledge messages for render-owl", [&] { return error_of(zol::spool::ack_messages("render-owl", ids)); }},
      {"acknowledge messages for render-owl", [&] { return error_of(zol::spool::ack_leases("render-owl", leases)); }},
      {"release messages for render-owl", [&] { return error_of(zol::spool::release_messages("render-owl", ids)); }},
      {"release messages for render-owl", [&] { return error_of(zol::spool::release_leases("render-owl", leases)); }},
      {"revive messages for render-owl", [&] { return error_of(zol::spool::revive_messages("render-owl", ids)); }},
      {"list dead letters for render-owl", [&] { return error_of(zol::spool::dead_letters("render-owl")); }},
      {"count messages waiting for render-owl", [&] { return error_of(zol::spool::count_waiting("render-owl")); }},
      {"give back orphaned leases for render-owl",
       [&] { return error_of(zol::spool::give_back_orphaned_leases("render-owl")); }},
  };
  const std::string spool = zol::platform::path_to_utf8(perch("render-owl") / "spool.db");
  for (const auto& [context, call] : calls) {
    SCOPED_TRACE(context);
    // Shortens the wait for the lock while it is in scope. With the ordinary timeout the thirteen
    // calls would take about a minute in turn.
    const zol::db::WaitLimit short_waits(50ms);
    const std::string message = call();
    EXPECT_THAT(message, StartsWith(std::string(context) + ": "));
    EXPECT_THAT(message, HasSubstr(spool));
    EXPECT_THAT(message, HasSubstr("database is locked"));
  }
}

// An older table gains its columns under the write lock. A migration that
// cannot get it is the error to report, not the missing column met after,
// and it leaves the spool as it was.
TEST_F(Spool, MigrationThatMeetsALockedSpoolFailsWithBusy) {
  // Builds a five-column table in a WAL file and holds the write lock while two calls try to
  // migrate it. Both must report the lock. After the lock is gone the same enqueue migrates the
  // spool and stores its row, so the failed attempts did no lasting harm.
  fs::create_directories(perch("render-owl"));
  RawDb holder(perch("render-owl") / "spool.db", Open::Create);
  ASSERT_EQ(holder.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"),
            SQLITE_OK);
  // Set before the bytes are read, so the file already is in WAL mode and a later difference
  // cannot come from that switch.
  ASSERT_EQ(holder.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
  const std::string before = zol::test::read_bytes(perch("render-owl") / "spool.db");
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  for (const char* step : {"enqueue", "take"}) {
    SCOPED_TRACE(step);
    // A default expected<void> holds success, so if neither branch stores an error the assertion
    // below fails.
    std::expected<void, zol::Error> failed;
    if (std::string_view(step) == "enqueue") {
      failed = enqueue("render-owl", "s", "b");
    } else if (auto taken = zol::spool::take_messages("render-owl"); !taken) {
      failed = std::unexpected(taken.error());
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlite_code() & 0xff, SQLITE_BUSY) << failed.error().message();
    EXPECT_THAT(failed.error().message(), HasSubstr("database is locked"));
  }
  holder.exec("ROLLBACK");
  // Compared with == inside EXPECT_TRUE, so a difference prints the short text and not two binary
  // files.
  EXPECT_TRUE(zol::test::read_bytes(perch("render-owl") / "spool.db") == before) << "a failed migration wrote";
  // SQLite gives a new database the user_version 0. Seeing 0 here and 2 after the enqueue shows
  // that the version goes up with the completed migration and not before it.
  EXPECT_EQ(holder.one("PRAGMA user_version"), "0");
  ASSERT_TRUE(enqueue("render-owl", "s", "b"));
  EXPECT_EQ(holder.one("SELECT count(*) FROM messages"), "1");
  EXPECT_EQ(holder.one("PRAGMA user_version"), "2");
}

// SQLite alone says only that it cannot open the file. The error must add which file it was and,
// where the system says so, the cause beneath it.
TEST_F(Spool, PerchThatIsAPlainFileNamesThePerchAndTheOsCause) {
  fs::create_directories(home() / "owlery");
  zol::test::write_bytes(perch("render-owl"), "not a folder");
  const auto result = enqueue("render-owl", "s", "b");
  ASSERT_FALSE(result);
  const std::string message = result.error().message();
  EXPECT_THAT(message, StartsWith("queue a message for render-owl: open " +
                                  zol::platform::path_to_utf8(perch("render-owl") / "spool.db") +
                                  ": unable to open database file"));
  if constexpr (!zol::platform::is_windows) {
    // On POSIX a path that goes through a plain file fails with ENOTDIR, and that code has to come
    // through SQLite's error. The Windows code is not checked, as the cause is reported
    // differently there.
    EXPECT_EQ(result.error().code(), std::errc::not_a_directory) << message;
    EXPECT_THAT(message, HasSubstr("(" + result.error().code().message() + ")"));
  }
}

// A program that opens a spool file for a moment without sharing it for
// writing (a backup, a scanner) makes an enqueue wait as a busy database
// does, instead of losing the message. The -wal and -shm files are left
// beside the database by a writer that died; a clean close removes them.
class HeldSpoolFile : public Spool, public ::testing::WithParamInterface<const char*> {};

// Runs once for each of the three files that make up an open spool. Another program's hold lasts
// one second, and the enqueue started during it must succeed, with both messages stored and the
// database intact.
TEST_P(HeldSpoolFile, EnqueueWaitsForTheHoldToEnd) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no share modes: no program can hold a file against writing";
#endif
  ASSERT_TRUE(enqueue("render-owl", "s", "first"));
  const fs::path held = perch("render-owl") / GetParam();
  // The hold is in place before the thread starts, so the enqueue meets it. If the file is not
  // held, the test stops here instead of passing for the wrong reason.
  zol::test::FileHold hold(held);
  ASSERT_TRUE(hold.held());
  // The release has to come from a second thread, since this one is inside enqueue, waiting for
  // it. The thread uses hold by reference and so must be joined before hold goes out of scope.
  std::thread release([&hold] {
    std::this_thread::sleep_for(1s);
    hold.release();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto queued = enqueue("render-owl", "s", "second");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT that follows: a failed ASSERT returns from the test, and
  // destroying a std::thread that can still be joined ends the program.
  release.join();
  ASSERT_TRUE(queued) << queued.error().message() << " (code " << queued.error().sqlite_code() << ", os error "
                      << queued.error().system_errno() << ")";
  // The time is printed and not asserted, because it also depends on how the waits between the
  // attempts happen to fall.
  std::printf("[ faults   ] %s held for 1 s: enqueue took %lld ms\n", GetParam(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(render(db.rows("SELECT body FROM messages ORDER BY id")),
            (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

// The drain's open and transaction run again from the start as well.
TEST_P(HeldSpoolFile, TakeWaitsForTheHoldToEnd) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no share modes: no program can hold a file against writing";
#endif
  ASSERT_TRUE(enqueue("render-owl", "s", "first"));
  zol::test::FileHold hold(perch("render-owl") / GetParam());
  ASSERT_TRUE(hold.held());
  std::thread release([&hold] {
    std::this_thread::sleep_for(1s);
    hold.release();
  });
  const auto taken = zol::spool::take_messages("render-owl");
  // As in the enqueue test, the join comes before an ASSERT can leave the function.
  release.join();
  ASSERT_TRUE(taken) << taken.error().message() << " (code " << taken.error().sqlite_code() << ", os error "
                     << taken.error().system_errno() << ")";
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].body, "first");
  RawDb db(perch("render-owl") / "spool.db");
  // The take consumed the row once. Running the drain again from the start must not leave the row
  // behind.
  EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "0");
}

// Names of parameterized tests may hold only letters, digits and underscores, so the file name is
// rewritten: spool.db-wal becomes spool_db_wal.
INSTANTIATE_TEST_SUITE_P(Spool, HeldSpoolFile, ::testing::Values("spool.db", "spool.db-wal", "spool.db-shm"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

void touch(const fs::path& p) { zol::test::write_bytes(p, ""); }

// Limits the count so that it fits an exit status, of which POSIX keeps eight bits: 256 failures
// would otherwise look like 0. The limit of 90 also keeps it apart from 98, which a child returns
// when the signal to start does not come.
int exit_code_for(int failures) { return failures > 90 ? 90 : failures; }

// --- the owl's side: draining the spool -----------------------------------------

std::vector<std::string> bodies_of(const std::vector<zol::spool::Message>& messages) {
  std::vector<std::string> bodies;
  for (const auto& m : messages) bodies.push_back(m.body);
  return bodies;
}

// Every path below the directory, with the size of each file: what a
// reader must leave as it was.
std::map<std::string, std::uintmax_t> tree(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Paths are stored relative to the directory, so two listings can be compared wherever it
    // lies. A directory counts as size 0, which leaves its presence as the thing compared.
    entries[zol::platform::path_to_utf8(entry.path().lexically_relative(dir))] =
        entry.is_regular_file() ? entry.file_size() : 0;
  }
  return entries;
}

// Inserts rows by hand with chosen flags and times, then asks twice: pending_messages may change
// nothing, and take_messages must remove exactly the rows it returned. Both have to give the same
// list in id order, with no lease on the messages.
TEST_F(Spool, DrainHandsOutUndeliveredUnexpiredRowsInOrderAndConsumesOnlyThose) {
  struct Row {
    const char* body;
    std::int64_t created_at_from_now;
    std::int64_t ttl;
    int delivered;
    int deferred;
    bool handed_out;
  };
  // A message ends at created_at plus ttl: -100 + 50 lies 50 s in the past, and -100 + 100 is the
  // present second, which already counts as expired. A ttl of 0 or below sets no end, so the row
  // with -5 and the one from 1970 are handed out. A set delivered or deferred flag holds a row
  // back whatever its times say.
  const Row rows[] = {
      {"plain", -100, 0, 0, 0, true},
      {"delivered", -100, 0, 1, 0, false},
      {"deferred", -100, 0, 0, 1, false},
      {"expired", -100, 50, 0, 0, false},
      {"expires now", -100, 100, 0, 0, false},
      {"ttl ahead", 0, 3600, 0, 0, true},
      {"negative ttl", -100, -5, 0, 0, true},
      {"created in 1970 without ttl", 1 - now_secs(), 0, 0, 0, true},
      {"deferred and delivered", -1, 0, 1, 1, false},
  };
  ASSERT_TRUE(zol::spool::open_spool(perch("render-owl")));
  RawDb db(perch("render-owl") / "spool.db");
  // Read once for the whole table, so that the offsets are taken from the same second even if the
  // clock moves on during the inserts.
  const std::int64_t now = now_secs();
  std::vector<zol::spool::Message> expected;
  for (const auto& r : rows) {
    const std::int64_t created = now + r.created_at_from_now;
    ASSERT_EQ(
        db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES ('s-" +
                std::string(r.body) + "', '" + r.body + "', " + std::to_string(created) + ", " + std::to_string(r.ttl) +
                ", " + std::to_string(r.delivered) + ", " + std::to_string(r.deferred) + ")"),
        SQLITE_OK)
        << db.last_error();
    if (r.handed_out) {
      // Taken right after the insert on the same connection, since last_insert_rowid speaks of
      // that connection's latest insert.
      expected.push_back({sqlite3_last_insert_rowid(db.handle()), std::string("s-") + r.body, r.body, created});
    }
  }
  const auto states = [&db] { return render(db.rows("SELECT body, delivered FROM messages ORDER BY id")); };
  const auto before = states();

  const auto pending = pending_messages("render-owl");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, expected);
  EXPECT_EQ(states(), before);  // only looked at

  const auto taken = take_messages("render-owl");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, expected);
  // What was handed out left the spool; the rest is as it was.
  std::vector<std::vector<std::string>> kept;
  // Rows were inserted in the order of the table and states() sorts by id, so before[i] is the
  // state of rows[i]. The five rows not handed out must still be there with their flags as they
  // were.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!rows[i].handed_out) kept.push_back(before[i]);
  }
  EXPECT_EQ(states(), kept);
  const auto again = take_messages("render-owl");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// The two-step way of reading: look at the messages, then mark the ones dealt with. What was
// marked no longer shows up, the rest waits on, and an id that names no message, 999 here, is
// passed over without an error.
TEST_F(Spool, PendingThenMarkDeliveredLeavesOnlyTheUnmarked) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(enqueue("render-owl", "s", body));
  auto pending = pending_messages("render-owl");
  ASSERT_TRUE(pending);
  ASSERT_EQ(bodies_of(*pending), (std::vector<std::string>{"one", "two", "three"}));
  // Pending marks nothing: asked again, the same rows.
  EXPECT_EQ(pending_messages("render-owl").value(), *pending);
  const std::int64_t ids[] = {(*pending)[0].id, (*pending)[1].id, 999};
  ASSERT_TRUE(mark_delivered("render-owl", ids));
  pending = pending_messages("render-owl");
  ASSERT_TRUE(pending);
  ASSERT_EQ(bodies_of(*pending), std::vector<std::string>{"three"});
  const std::int64_t last[] = {(*pending)[0].id};
  ASSERT_TRUE(mark_delivered("render-owl", last));
  // The fallback is a list with one empty message, so a failed call gives the size 1 and is not
  // mistaken for an empty spool.
  EXPECT_EQ(pending_messages("render-owl").value_or(std::vector<zol::spool::Message>{{}}).size(), 0u);
  EXPECT_EQ(take_messages("render-owl").value_or(std::vector<zol::spool::Message>{{}}).size(), 0u);
}

TEST_F(Spool, TakenBodiesAndSendersAreTheBytesThatWereQueued) {
  // All 256 byte values, NUL and the non-ASCII half included, so a conversion or a stop at a NUL
  // anywhere on the way would show.
  const std::string every_byte = [] {
    std::string b;
    for (int c = 0; c < 256; ++c) b.push_back(static_cast<char>(c));
    return b;
  }();
  // The s suffix keeps the NULs inside the literals. One body holds an overlong sequence, a
  // surrogate encoded as UTF-8 and a lone \xff: none is valid UTF-8, and the bytes must come back
  // unrepaired.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"a\0b"s, "\0\0x\0"s},           {"\xff\xfe", "not UTF-8: \xc0\xaf \xed\xa0\x80 \xff"},
      {"s", every_byte}, {"s", std::string(200000, 'z')},
  };
  for (const auto& [sender, body] : cases) ASSERT_TRUE(enqueue("render-owl", sender, body));
  const auto taken = take_messages("render-owl");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(taken->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*taken)[i].from_id, cases[i].first);
    EXPECT_EQ((*taken)[i].body, cases[i].second);
  }
}

// A spool of the layout before delivered and deferred drains like any other.
TEST_F(Spool, OlderTableDrains) {
  // Here a take, and not an enqueue, is the first call to meet the five-column table. The columns
  // delivered and deferred have to be added for it, and the count of 2 at the end shows that they
  // stay in the file although both rows are gone.
  fs::create_directories(perch("render-owl"));
  {
    RawDb db(perch("render-owl") / "spool.db", Open::Create);
    ASSERT_EQ(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)"),
              SQLITE_OK);
  }
  const auto taken = take_messages("render-owl");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(bodies_of(*taken), (std::vector<std::string>{"x", "y"}));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('messages') WHERE name IN ('delivered', 'deferred')"), "2");
}

// Runs the reading and finishing calls where there is nothing to read, in six different states of
// the home. An absent spool is an ordinary empty answer and not an error, and none of the calls
// may make a directory, a database or a marker on the way.
TEST_F(Spool, DrainWithoutAPerchOrASpoolCreatesNothing) {
  struct Case {
    const char* what;
    const char* owl;
    void (*setup)(const fs::path& home);
  };
  // The cases go from no home at all to a database that lacks the messages table. The nested one
  // has a perch for scout but none for scout-w2, so finding the parent must not count as finding
  // the owl.
  const Case cases[] = {
      {"no home", "render-owl", [](const fs::path&) {}},
      {"home without owlery", "render-owl", [](const fs::path& h) { fs::create_directories(h); }},
      {"nested owl whose parent has a perch", "scout-w2",
       [](const fs::path& h) { fs::create_directories(h / "owlery" / "scout"); }},
      {"perch without spool", "render-owl",
       [](const fs::path& h) { fs::create_directories(h / "owlery" / "render-owl"); }},
      {"spool without messages table", "render-owl",
       [](const fs::path& h) {
         fs::create_directories(h / "owlery" / "render-owl");
         RawDb db(h / "owlery" / "render-owl" / "spool.db", Open::Create);
         db.exec("PRAGMA journal_mode=WAL; CREATE TABLE other (x)");
       }},
      {"plain file at the perch", "render-owl",
       [](const fs::path& h) {
         fs::create_directories(h / "owlery");
         zol::test::write_bytes(h / "owlery" / "render-owl", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, with the home one level below it. The listing is made of the root,
    // so it also shows whether the home itself was created.
    const zol::test::TempDir root;
    const fs::path h = root.path() / "home";
    zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(h));
    c.setup(h);
    const auto before = tree(root.path());
    const auto pending = pending_messages(c.owl);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_TRUE(pending->empty());
    const auto taken = take_messages(c.owl);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->empty());
    const std::int64_t ids[] = {1};
    EXPECT_TRUE(mark_delivered(c.owl, ids));
    const auto got = zol::spool::lease_messages(c.owl, 1h);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(zol::spool::ack_messages(c.owl, ids));
    EXPECT_TRUE(zol::spool::release_messages(c.owl, ids));
    EXPECT_TRUE(zol::spool::revive_messages(c.owl, ids));
    // As with the messages, a fallback of one empty dead letter makes a failed call differ from an
    // empty list; 9999 does the same for the count.
    EXPECT_EQ(zol::spool::dead_letters(c.owl).value_or(std::vector<zol::spool::DeadLetter>{{}}).size(), 0u);
    EXPECT_EQ(zol::spool::count_waiting(c.owl).value_or(9999), 0u);
    EXPECT_EQ(tree(root.path()), before);
  }
}

// A reader has to apply the same rules to an id as a sender, or it could open a directory outside
// the owlery or another owl's spool.
TEST_F(Spool, DrainRefusesIdsThatEnqueueRefuses) {
  const fs::path fresh = home() / "fresh";
  zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(fresh));
  const std::int64_t ids[] = {1};
  for (const std::string_view id : {""sv, ".."sv, "a/b"sv, "a\0b"sv, "owl\xff"sv, "../x-w1"sv}) {
    SCOPED_TRACE(std::string(id));
    // True only for a call that failed with invalid_argument, so a success and a failure of
    // another kind both count as not refused.
    const auto refused = [](const auto& result) {
      return !result && result.error().code() == std::errc::invalid_argument;
    };
    EXPECT_TRUE(refused(pending_messages(id)));
    EXPECT_TRUE(refused(take_messages(id)));
    EXPECT_TRUE(refused(mark_delivered(id, ids)));
    EXPECT_TRUE(refused(zol::spool::lease_messages(id, 1h)));
    // A lease of at most 0 messages has nothing to do, and neither has the acknowledgement of an
    // empty list below. The id must be checked even so, before an early return for an empty
    // request.
    EXPECT_TRUE(refused(zol::spool::lease_messages(id, 1h, 0)));
    EXPECT_TRUE(refused(zol::spool::ack_messages(id, ids)));
    EXPECT_TRUE(refused(zol::spool::ack_messages(id, {})));
    EXPECT_TRUE(refused(zol::spool::release_messages(id, ids)));
    EXPECT_TRUE(refused(zol::spool::revive_messages(id, ids)));
    EXPECT_TRUE(refused(zol::spool::dead_letters(id)));
    EXPECT_TRUE(refused(zol::spool::count_waiting(id)));
  }
  EXPECT_FALSE(zol::platform::exists(fresh));
  if constexpr (zol::platform::is_windows) {
    // "Owl" would open the perch of "owl" there: another owl's spool.
    ASSERT_TRUE(enqueue("owl", "s", "for owl"));
    const auto other = take_messages("Owl");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), std::errc::invalid_argument);
    EXPECT_EQ(bodies_of(take_messages("owl").value()), std::vector<std::string>{"for owl"});
  }
}

// args: owl id, count, spool file. Queues its messages one by one, "0" to
// "count-1", each once the one before was taken; gives up (exit code 1)
// on a message that is never taken.
ZOL_TEST_CHILD(drain_writer) {
  const int count = std::stoi(args[1]);
  // Filled after the first enqueue, because the spool file does not exist when the child starts.
  std::optional<RawDb> db;
  for (int i = 0; i < count; ++i) {
    if (auto queued = enqueue(args[0], "writer", std::to_string(i)); !queued) {
      std::fprintf(stderr, "enqueue failed: %s\n", queued.error().message().c_str());
      return 2;
    }
    if (!db) db.emplace(zol::platform::path_from_utf8(args[2]));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Asks for this one body through a raw connection. A taken message is deleted, so the count of
    // 0 is the sign to go on to the next. With one message under way at a time, a marker that is
    // not set cannot be covered up by a later enqueue.
    while (db->one("SELECT count(*) FROM messages WHERE body = ?1", {std::string_view(std::to_string(i))}) != "0") {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "message %d was never taken\n", i);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return 0;
}

// args: owl id, output file. Takes the owl's messages once and writes their
// bodies, one a line, or "failed: ..." to the file.
ZOL_TEST_CHILD(drain_take) {
  const auto taken = take_messages(args[0]);
  std::string out;
  if (!taken) out = "failed: " + taken.error().message();
  for (const auto& m : taken.value_or(std::vector<zol::spool::Message>{})) out += m.body + "\n";
  zol::test::write_bytes(zol::platform::path_from_utf8(args[1]), out);
  // A failed take still ends with 0; the failure stands in the file, where the test that compares
  // its content will show it.
  return 0;
}

// The marker must be gone before the rows are read: a drain that waits for
// the spool's lock has already removed it, so that whatever is committed
// before it reads is taken, and whatever after leaves a new marker. The
// drain runs in a process of its own (two connections on two threads of one
// process share the WAL index in a way that the thread sanitizer reports).
TEST_F(Spool, DrainRemovesTheMarkerBeforeItReads) {
  ASSERT_TRUE(enqueue("render-owl", "s", "a"));
  RawDb holder(perch("render-owl") / "spool.db");
  // The write lock is taken before the child starts, so the drain is sure to find it held and must
  // stop between removing the marker and reading.
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  const fs::path out = home() / "taken.txt";
  auto drain = zol::test::spawn_child("drain_take", {"render-owl", zol::platform::path_to_utf8(out)});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<int> ended;
  // Ends when the marker is gone, when the child has ended, or after 20 s. The checks that follow
  // tell the three apart.
  while (has_marker(perch("render-owl")) && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    // An error from try_wait is taken as still running, so the loop goes on to its deadline and
    // does not report an end that was not seen.
    ended = drain.try_wait().value_or(std::nullopt);
  }
  EXPECT_FALSE(has_marker(perch("render-owl"))) << "the drain waits to read, and the marker is still there";
  EXPECT_FALSE(ended) << "the drain did not wait for the lock";
  // Message b is committed after the drain removed the marker but before it can read. This raw
  // insert makes no marker, so b must turn up in the same drain as a, as the content of the output
  // file shows.
  ASSERT_EQ(holder.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'b', 0); COMMIT"), SQLITE_OK);
  if (!ended) {
    ASSERT_EQ(drain.wait().value_or(-1), 0);
  }
  EXPECT_EQ(zol::test::read_bytes(out), "a\nb\n");
}

// A drain that fails leaves its rows where they were, and so the marker
// that says they wait.
TEST_F(Spool, FailedTakeLeavesTheRowsAndTheMarker) {
  ASSERT_TRUE(enqueue("render-owl", "s", "a"));
  RawDb holder(perch("render-owl") / "spool.db");
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  const auto taken = take_messages("render-owl");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sqlite_code() & 0xff, SQLITE_BUSY);
  ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  // A take removes the marker before it tries for the lock, so one that fails there has to put the
  // marker back. Without it an owl that wakes for the marker alone would not learn of the message.
  EXPECT_TRUE(has_marker(perch("render-owl")));
  EXPECT_EQ(holder.one("SELECT delivered FROM messages"), "0");
}

// The owl wakes for the marker alone and must find every message.
TEST_F(Spool, AnOwlThatWakesOnlyForTheMarkerTakesEveryMessageOnce) {
  // A child queues 300 messages while this process looks at the marker and takes only when it is
  // there. If a message were stored without a marker, nobody would take it, the writer would wait
  // 20 s and end with 1.
  constexpr int kCount = 300;
  const fs::path marker = perch("racer") / ".has-messages";
  auto writer = zol::test::spawn_child(
      "drain_writer", {"racer", std::to_string(kCount), zol::platform::path_to_utf8(perch("racer") / "spool.db")});
  std::vector<std::string> taken;
  // An ASSERT inside the lambda leaves the lambda and not the test, so after a failed take the
  // loops go on until the writer gives up.
  const auto take_all = [&] {
    auto got = take_messages("racer");
    ASSERT_TRUE(got) << got.error().message();
    for (auto& m : *got) taken.push_back(std::move(m.body));
  };
  std::optional<int> code;
  while (!code) {
    if (zol::platform::exists(marker)) {
      take_all();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    auto ended = writer.try_wait();
    ASSERT_TRUE(ended);
    // try_wait gives an empty optional while the child runs, so the loop ends with the round in
    // which an exit code is first seen.
    code = *ended;
  }
  EXPECT_EQ(*code, 0) << "1: a message waited without a marker";
  {
    RawDb db(perch("racer") / "spool.db");
    // The writer may have ended with its last message still unread. That is allowed as long as the
    // marker is there to say so; the loop below then collects it.
    if (db.one("SELECT count(*) FROM messages WHERE delivered = 0") != "0") {
      EXPECT_TRUE(zol::platform::exists(marker)) << "messages wait, but nothing says so";
    }
  }
  while (zol::platform::exists(marker)) take_all();
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(std::to_string(i));
  // The vectors are compared without sorting, so a repeated, lost or overtaken message each makes
  // them differ.
  EXPECT_EQ(taken, expected);  // each once, in order
}

// Each round every child queues one message, then takes what is there; it
// writes what it took to taken-<index> at the end.
ZOL_TEST_CHILD(drain_rounds) {
  // The child's arguments come from run_rounds: the directory the children share and this child's
  // index among them. An error text returned from the lambda counts the round as failed, and
  // nullopt as good.
  const fs::path sync = zol::platform::path_from_utf8(args[0]);
  std::string took;
  const int code =
      zol::test::take_part_in_rounds(args, [&took](int r, const std::string& index) -> std::optional<std::string> {
        // A body is made of the round and the child, as in 12:3, so it is unique in the whole run
        // and the test can work out the full list by itself.
        if (auto queued = enqueue("shared", "s", std::to_string(r) + ":" + index); !queued) {
          return queued.error().message();
        }
        auto got = take_messages("shared");
        if (!got) return got.error().message();
        for (const auto& m : *got) took += m.body + "\n";
        return std::nullopt;
      });
  zol::test::write_bytes(sync / ("taken-" + args[1]), took);
  return code;
}

// Eight children over 40 rounds queue 320 messages and take from the one spool at the same time.
// The bodies they wrote down, put together, must be those 320, with none twice and none lost.
TEST_F(Spool, ConcurrentTakersGetDisjointSetsThatCoverEveryMessage) {
  constexpr int kChildren = 8;
  constexpr int kRounds = 40;
  const fs::path sync = home() / "sync";
  const auto codes = zol::test::run_rounds("drain_rounds", sync, kChildren, kRounds);
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << "failed rounds of child " << i;
  // A multiset keeps repeated bodies, so a message handed to two children is seen. In a set the
  // second copy would disappear.
  std::multiset<std::string> taken;
  for (int i = 0; i < kChildren; ++i) {
    const std::string text = zol::test::read_bytes(sync / ("taken-" + std::to_string(i)));
    // Splits the text at its line feeds: in "0:1\n0:2\n" the first feed is at 3, giving "0:1", and
    // the search goes on at 4. Text after the last feed would be left out, but the children end
    // each body with one.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      taken.insert(text.substr(at, end - at));
    }
  }
  std::multiset<std::string> expected;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kChildren; ++i) expected.insert(std::to_string(r) + ":" + std::to_string(i));
  }
  EXPECT_EQ(taken, expected);
  // In its last round a child takes after it has queued, so its own last message cannot stay
  // behind once its calls have succeeded.
  EXPECT_EQ(take_messages("shared").value_or(std::vector<zol::spool::Message>{{}}).size(), 0u);
}

// --- at least once: leases and acknowledgements --------------------------------

using zol::spool::ack_leases;
using zol::spool::ack_messages;
using zol::spool::count_waiting;
using zol::spool::dead_letters;
using zol::spool::lease_messages;
using zol::spool::lease_text;
using zol::spool::release_leases;
using zol::spool::release_messages;
using zol::spool::revive_messages;
using Why = zol::spool::StaleLease::Why;
using Stale = std::vector<zol::spool::StaleLease>;

std::vector<std::int64_t> ids_of(const std::vector<zol::spool::Message>& messages) {
  std::vector<std::int64_t> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

// The messages as they were queued, whichever lease handed them out.
std::vector<zol::spool::Message> without_leases(std::vector<zol::spool::Message> messages) {
  // The lease text changes with each hand-over. Clearing it lets a test compare id, sender, body
  // and time of a message that was handed out twice.
  for (auto& m : messages) m.lease.clear();
  return messages;
}

// Leases for an hour unless told otherwise, long enough that the lease cannot run out within a
// test by itself. A failure is recorded as a test failure and gives an empty list, so the callers
// that need a message use at(0), which throws instead of reading past the end.
std::vector<zol::spool::Message> leased(std::string_view owl, std::chrono::seconds lease = 1h,
                                        std::size_t max_count = zol::spool::LEASE_MAX_COUNT,
                                        std::size_t max_bytes = zol::spool::LEASE_MAX_BYTES) {
  auto got = lease_messages(owl, lease, max_count, max_bytes);
  EXPECT_TRUE(got) << got.error().message();
  return got.value_or(std::vector<zol::spool::Message>{});
}

// The fallback of 9999 is far above what the tests expect, so a failed count cannot pass for a
// right one.
std::size_t waiting(std::string_view owl) {
  auto n = count_waiting(owl);
  EXPECT_TRUE(n) << n.error().message();
  return n.value_or(9999);
}

// Each round every child queues one message, then leases what is there and
// acknowledges it; it writes the bodies it leased to leased-<index>.
ZOL_TEST_CHILD(lease_rounds) {
  const fs::path sync = zol::platform::path_from_utf8(args[0]);
  std::string got_all;
  const int code =
      zol::test::take_part_in_rounds(args, [&got_all](int r, const std::string& index) -> std::optional<std::string> {
        if (auto queued = enqueue("shared", "s", std::to_string(r) + ":" + index); !queued) {
          return queued.error().message();
        }
        auto got = lease_messages("shared", 1h);
        if (!got) return got.error().message();
        // Written down before the acknowledgement, so a message counts as handed out even if
        // finishing it fails and another child gets it again.
        for (const auto& m : *got) got_all += m.body + "\n";
        if (auto acked = ack_messages("shared", ids_of(*got)); !acked) return acked.error().message();
        return std::nullopt;
      });
  zol::test::write_bytes(sync / ("leased-" + args[1]), got_all);
  return code;
}

// As with the concurrent takers, but with leases that are acknowledged afterwards: four children
// and 40 rounds make 160 messages. The messages and leases tables must both end empty, so an
// acknowledgement has to delete the lease row together with its message.
TEST_F(Spool, ConcurrentLeasersGetDisjointSetsThatCoverEveryMessage) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 40;
  const fs::path sync = home() / "sync";
  const auto codes = zol::test::run_rounds("lease_rounds", sync, kChildren, kRounds);
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << "failed rounds of child " << i;
  std::multiset<std::string> got;
  for (int i = 0; i < kChildren; ++i) {
    const std::string text = zol::test::read_bytes(sync / ("leased-" + std::to_string(i)));
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      got.insert(text.substr(at, end - at));
    }
  }
  std::multiset<std::string> expected;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kChildren; ++i) expected.insert(std::to_string(r) + ":" + std::to_string(i));
  }
  EXPECT_EQ(got, expected);
  RawDb db(perch("shared") / "spool.db");
  EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM leases"), "0");
}

// A lease hides the message from every other lease and take until it runs
// out; then the message comes out again exactly as it was.
TEST_F(Spool, LeaseThatRunsOutHandsTheMessageOutAgainAsItWas) {
  for (const char* body : {"first", "second"}) ASSERT_TRUE(enqueue("render-owl", "s", body));
  const auto start = std::chrono::steady_clock::now();
  // One message at most, so the oldest is leased for a second and "second" stays free. The next
  // lease then shows that the leased one is passed over and the other still comes out.
  const auto first = leased("render-owl", 1s, 1);
  ASSERT_EQ(bodies_of(first), std::vector<std::string>{"first"});
  EXPECT_EQ(bodies_of(leased("render-owl")), std::vector<std::string>{"second"});
  EXPECT_TRUE(take_messages("render-owl").value().empty());
  EXPECT_EQ(waiting("render-owl"), 0u);
  std::vector<zol::spool::Message> again;
  // Asks again every 20 ms, as the moment when the lease ends cannot be hit exactly, and gives up
  // after 30 s. The lower limit after the loop allows 100 ms for the difference between the
  // clocks.
  while (again.empty() && std::chrono::steady_clock::now() - start < 30s) {
    std::this_thread::sleep_for(20ms);
    again = leased("render-owl");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // Same id, sender, body and created_at, under the message's next lease.
  ASSERT_EQ(first.size(), 1u);
  // The text of a lease is the message's id and a serial that goes up with each hand-over of that
  // message. The first is 1:1 here and the second 1:2, which is how an old lease can be told from
  // the current one.
  EXPECT_EQ(first[0].lease, lease_text({first[0].id, 1}));
  auto expected = first;
  expected[0].lease = lease_text({first[0].id, 2});
  EXPECT_EQ(again, expected);
  RawDb db(perch("render-owl") / "spool.db");
  // A receipt is counted when a message is handed out. The first lease ended unfinished and keeps
  // its receipt, and the lease now running adds the second.
  EXPECT_EQ(db.one("SELECT receipts FROM leases WHERE id = ?1", {first[0].id}), "2");
}

// Ends at once: its process id is one that no process has once it is waited for.
ZOL_TEST_CHILD(end_at_once) { return 0; }

// What an inbox held comes back when its process is gone, with the receipts
// it had; a time lease (a script's), a living process's lease and a dead
// letter stay as they were.
TEST_F(Spool, LeasesOfAProcessThatIsGoneAreGivenBackAndOthersStay) {
  auto ended = zol::test::spawn_child("end_at_once");
  // Waiting for the child is what makes its process id free of a process. Before that an ended
  // child could still be found under the id.
  ASSERT_EQ(ended.wait().value_or(-1), 0);
  const auto gone = static_cast<std::int64_t>(ended.id());
  const auto self = static_cast<std::int64_t>(zol::platform::current_process_id());
  struct Case {
    const char* what;
    std::int64_t holder;
    bool dead;
    bool given_back;
  };
  // The holder column tells the kinds apart: 0 is a lease bound to time alone, and any other value
  // is a process id. Only the third row has a holder that is gone and is not dead, so it alone may
  // come back.
  const Case cases[] = {
      {"a time lease", 0, false, false},
      {"this process's", self, false, false},
      {"a process that is gone", gone, false, true},
      {"a dead letter of a process that is gone", gone, true, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(enqueue("render-owl", "s", c.what));
  const auto all = leased("render-owl");
  ASSERT_EQ(all.size(), std::size(cases));
  const fs::path p = perch("render-owl");
  {
    RawDb db(p / "spool.db");
    // The messages are leased through the ordinary call, which here makes time leases, and the
    // rows are then changed by hand to the holder wanted. The dead letter gets until_ms 0, as it
    // waits for no lease to end.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      (void)db.rows(
          "UPDATE leases SET holder = ?1, receipts = 3, dead = ?2, until_ms = iif(?2, 0, until_ms) WHERE id = ?3",
          {cases[i].holder, std::int64_t{cases[i].dead}, all[i].id});
      ASSERT_EQ(db.last_rc(), SQLITE_OK) << db.last_error();
    }
  }
  // The lease call may have left a marker or not. It is removed for certain here, so finding one
  // afterwards shows that giving leases back wakes the owl.
  ASSERT_TRUE(zol::platform::remove_file(p / ".has-messages"));

  const auto given_back = zol::spool::give_back_orphaned_leases("render-owl");
  ASSERT_TRUE(given_back) << given_back.error().message();
  EXPECT_EQ(*given_back, 1u);
  EXPECT_TRUE(has_marker(p));
  RawDb db(p / "spool.db");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const bool leased_now =
        db.one("SELECT until_ms > ?1 FROM leases WHERE id = ?2", {std::int64_t{now_secs() * 1000}, all[i].id}) == "1";
    // Compares the end of the lease with the present time: the given-back one has ended early, the
    // dead one was set to 0, and the other two still lie in the future.
    EXPECT_EQ(leased_now, !cases[i].given_back && !cases[i].dead);
    // Still 3 for each of the four. Losing the holder is not a release, so the hand-over stays
    // counted.
    EXPECT_EQ(db.one("SELECT receipts FROM leases WHERE id = ?1", {all[i].id}), "3");
  }
  EXPECT_EQ(without_leases(leased("render-owl")), without_leases({all[2]}));
}

// A leases table that an older reader made gains the columns it lacks and
// keeps its leases, whichever call meets it first; that reader's writes,
// which name no holder or no serial, still go in the table as it is now.
TEST_F(Spool, OlderLeasesTablesGainTheirColumnsAndKeepTheirLeases) {
  struct Layout {
    const char* owl;
    const char* columns;
    // That reader's lease, release, revival and first lease of a new row.
    std::vector<std::string> writes;
  };
  // The second layout is the first with holder added, so the two stand for two steps in the growth
  // of the table. The statements kept with each are in the form that fits its columns.
  const std::string before_holders =
      "id INTEGER PRIMARY KEY, until_ms INTEGER NOT NULL DEFAULT 0, receipts INTEGER NOT NULL DEFAULT 0, "
      "dead INTEGER NOT NULL DEFAULT 0";
  const std::string before_serials = before_holders + ", holder INTEGER NOT NULL DEFAULT 0";
  const Layout layouts[] = {
      {"without-holders",
       before_holders.c_str(),
       {"INSERT INTO leases (id, until_ms, receipts, dead) VALUES (1, 0, 1, 0) "
        "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1",
        "UPDATE leases SET until_ms = 0 WHERE id = 1 AND dead = 0 AND until_ms > 0",
        "DELETE FROM leases WHERE id = 1 AND dead <> 0",
        "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead) VALUES (3, 0, 1, 0)"}},
      {"without-serials",
       before_serials.c_str(),
       {"INSERT INTO leases (id, until_ms, receipts, dead, holder) VALUES (1, 0, 1, 0, 0) "
        "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1, holder = "
        "excluded.holder",
        "UPDATE leases SET until_ms = 0 WHERE id = 1 AND dead = 0 AND until_ms > 0",
        "DELETE FROM leases WHERE id = 1 AND dead <> 0",
        "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead, holder) VALUES (3, 0, 1, 0, 0)"}},
  };
  // An hour ahead in milliseconds, the unit of until_ms. The exact value is looked for again after
  // the migration, to show that the running lease was not touched.
  const std::int64_t far = (now_secs() + 3600) * 1000;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.owl);
    const fs::path p = perch(layout.owl);
    fs::create_directories(p);
    {
      RawDb db(p / "spool.db", Open::Create);
      ASSERT_EQ(db.exec(std::string(kTableSql) + ";CREATE TABLE leases (" + layout.columns +
                        ");INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'held', 1), ('b', 'free', 2)"),
                SQLITE_OK);
      (void)db.rows("INSERT INTO leases (id, until_ms, receipts, dead) VALUES (1, ?1, 1, 0)", {far});
      ASSERT_EQ(db.last_rc(), SQLITE_OK) << db.last_error();
    }
    // The older reader holds message 1: its id alone finishes nothing.
    const std::string one[] = {"1"};
    // A plain id carries no serial, so it cannot show that the caller is the one holding the
    // message. While a lease runs, the id is turned down with HeldNow.
    EXPECT_EQ(ack_leases(layout.owl, one).value_or(Stale{}), (Stale{{"1", Why::HeldNow}}));
    const auto got = leased(layout.owl);
    EXPECT_EQ(got, (std::vector<zol::spool::Message>{{2, "b", "free", 2, "2:1"}}));
    const auto given_back = zol::spool::give_back_orphaned_leases(layout.owl);
    ASSERT_TRUE(given_back) << given_back.error().message();
    // Message 1 got the holder 0 when the column was added. That means a time lease, so it must
    // not be taken for one whose process has ended.
    EXPECT_EQ(*given_back, 0u);
    RawDb db(p / "spool.db");
    EXPECT_EQ(render(db.rows("SELECT name FROM pragma_table_info('leases') ORDER BY cid")),
              (std::vector<std::vector<std::string>>{
                  {"id"}, {"until_ms"}, {"receipts"}, {"dead"}, {"holder"}, {"serial"}, {"reader"}}));
    // Row 1 has the serial 0, as its lease was made before serials existed, and its end and
    // receipt are unchanged. Row 2 was leased by the present call and starts at serial 1.
    EXPECT_EQ(render(db.rows("SELECT id, until_ms = ?1, receipts, holder, serial FROM leases ORDER BY id", {far})),
              (std::vector<std::vector<std::string>>{{"1", "1", "1", "0", "0"}, {"2", "0", "1", "0", "1"}}));
    // A list of stale leases comes back also on success, and empty means that the lease was
    // applied. The fallback holds one entry, so an error does not compare equal to the empty list.
    EXPECT_EQ(ack_leases(layout.owl, std::span(&got[0].lease, 1)).value_or(Stale{{"failed"}}), Stale{});
    EXPECT_EQ(db.one("SELECT count(*) FROM messages WHERE id = 2"), "0");
    // These statements leave out columns the older reader did not know. They still run only
    // because the added columns have defaults, so a new column without one would shut older
    // readers out.
    for (const auto& write : layout.writes) EXPECT_EQ(db.exec(write), SQLITE_OK) << write << ": " << db.last_error();
  }
}

// A lease of zero or less ends at once but still counts as a hand-over. The longest possible one
// must be held to a time that fits, since turning it into milliseconds would overflow and could
// give an end in the past.
TEST_F(Spool, LeaseLengthsOutsideTheOrdinaryAreKeptToTheirMeaning) {
  struct Case {
    const char* what;
    std::chrono::seconds lease;
    bool out_again_at_once;
  };
  const Case cases[] = {
      {"zero", 0s, true},
      {"negative", -5s, true},
      {"an hour", 1h, false},
      {"longest", std::chrono::seconds::max(), false},  // ms from now would overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own spool: 0 s becomes o-0, a negative length o-neg, and an hour o-600,
    // from 3600 % 1000.
    const std::string owl = std::string("o-") + (c.lease < 0s ? "neg" : std::to_string(c.lease.count() % 1000));
    ASSERT_TRUE(enqueue(owl, "s", c.what));
    ASSERT_EQ(leased(owl, c.lease).size(), 1u);
    EXPECT_EQ(leased(owl).size(), c.out_again_at_once ? 1u : 0u);
  }
}

// A release ends the lease at once and leaves the marker, since the messages wait again and a
// sleeping owl has to hear of it. Ids that name no lease must cause no marker.
TEST_F(Spool, ReleaseHandsTheMessageOutAgainAtOnceAndLeavesTheMarker) {
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(enqueue("render-owl", "s", body));
  const auto all = leased("render-owl");
  ASSERT_EQ(all.size(), 3u);
  // The lease emptied the spool of waiting messages and removed the marker, so one seen later
  // comes from the release.
  EXPECT_FALSE(has_marker(perch("render-owl")));
  const std::int64_t unleased[] = {999};
  ASSERT_TRUE(release_messages("render-owl", unleased));
  EXPECT_FALSE(has_marker(perch("render-owl"))) << "nothing came free";
  // Given in reverse and with an unknown id among them. The messages come out in the order of
  // their ids, not in the order of the release.
  const std::int64_t ids[] = {all[2].id, all[0].id, 999};
  ASSERT_TRUE(release_messages("render-owl", ids));
  EXPECT_TRUE(has_marker(perch("render-owl")));
  EXPECT_EQ(waiting("render-owl"), 2u);
  EXPECT_EQ(without_leases(leased("render-owl")), without_leases({all[0], all[2]}));
}

// An acknowledgement is final: the message and its lease row are both deleted. Repeating it, or
// naming 999, does no harm, so a reader may acknowledge again when it is unsure whether the first
// attempt arrived. The message in between is not touched and can still be released and leased.
TEST_F(Spool, AckDeletesTheMessagesAndTheirLeases) {
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(enqueue("render-owl", "s", body));
  const auto all = leased("render-owl");
  ASSERT_EQ(all.size(), 3u);
  const std::int64_t done[] = {all[0].id, all[2].id, 999};
  ASSERT_TRUE(ack_messages("render-owl", done));
  ASSERT_TRUE(ack_messages("render-owl", done));  // again: passed over
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(render(db.rows("SELECT body FROM messages")), (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_EQ(render(db.rows("SELECT id FROM leases")),
            (std::vector<std::vector<std::string>>{{std::to_string(all[1].id)}}));
  const std::int64_t rest[] = {all[1].id};
  ASSERT_TRUE(release_messages("render-owl", rest));
  EXPECT_EQ(without_leases(leased("render-owl")), without_leases({all[1]}));
}

// Receipts count the hand-overs that ended with neither an acknowledgement
// nor a release. Each message here was handed out once before, to a reader
// whose lease ran out (one receipt), except the one an inbox stores.
TEST_F(Spool, AReleaseIsNoReceiptAndAnUnfinishedLeaseIsOne) {
  auto ended = zol::test::spawn_child("end_at_once");
  ASSERT_EQ(ended.wait().value_or(-1), 0);
  const auto gone = ended.id();
  // Hands the owl's message over once more and ends that hand-over; its id.
  using HandOver = std::function<std::int64_t(const std::string& owl)>;
  // A lease of 0 s ends as it begins, which leaves the message waiting with one receipt. The cases
  // that call this start from 1, so a release must bring the count back to 1 and an unfinished
  // lease must leave 2.
  const auto once_before = [](const std::string& owl) {
    EXPECT_TRUE(enqueue(owl, "s", "m"));
    return leased(owl, 0s).at(0).id;
  };
  struct Case {
    const char* what;
    HandOver hand_over;
    const char* receipts;
  };
  // Two cases release their lease by hand and take the new receipt back: 1 + 1 - 1 = 1. The inbox
  // case starts from no receipt and ends with 0. A lease that runs out, or one whose process is
  // gone, keeps its receipt: 1 + 1 = 2.
  const Case cases[] = {
      {"released by its lease",
       [&](const std::string& owl) {
         (void)once_before(owl);
         const auto m = leased(owl).at(0);
         EXPECT_EQ(release_leases(owl, std::span(&m.lease, 1)).value_or(Stale{{"failed"}}), Stale{});
         return m.id;
       },
       "1"},
      {"released by its id",
       [&](const std::string& owl) {
         (void)once_before(owl);
         const auto m = leased(owl).at(0);
         EXPECT_TRUE(release_messages(owl, std::span(&m.id, 1)));
         return m.id;
       },
       "1"},
      {"given back by the inbox that stored it, as it closes",
       [&](const std::string& owl) {
         auto inbox = zol::inbox::Inbox::open(owl);
         EXPECT_TRUE(inbox) << inbox.error().message();
         const auto delivered = zol::post::deliver(owl, "s", "live");
         // Acknowledged, and not queued, means that the open inbox has stored the message itself.
         // Closing the inbox before next() was asked for it has to release that lease.
         EXPECT_EQ(delivered.value_or(zol::post::Delivery::Queued), zol::post::Delivery::Acknowledged);
         EXPECT_TRUE(inbox->close());
         return std::int64_t{1};
       },
       "0"},
      {"its lease ran out",
       [&](const std::string& owl) {
         (void)once_before(owl);
         return leased(owl, 0s).at(0).id;
       },
       "2"},
      {"its holder's process is gone",
       [&](const std::string& owl) {
         (void)once_before(owl);
         // Leases in the name of the process that has already ended. With an hour to run, the
         // lease can end only by being given back.
         const auto m = zol::spool::lease_held(owl, 1h, 1, zol::spool::LEASE_MAX_BYTES, gone);
         EXPECT_EQ(zol::spool::give_back_orphaned_leases(owl).value_or(0), 1u);
         return m.value().at(0).id;
       },
       "2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works in a spool of its own, so the first message there has the id 1 and the count
    // of one message waiting concerns that case alone.
    const std::string owl = "receipts-" + std::to_string(n++);
    const std::int64_t id = c.hand_over(owl);
    EXPECT_EQ(waiting(owl), 1u) << "it waits again";
    RawDb db(perch(owl) / "spool.db");
    EXPECT_EQ(db.one("SELECT receipts FROM leases WHERE id = ?1", {id}), c.receipts);
  }
}

// What an inbox stored for next() goes back as it closes, unless its lease
// ran out and another reader has the message since.
TEST_F(Spool, AnInboxThatClosesGivesBackOnlyWhatItStillHolds) {
  const std::string owl = "closing";
  // A lease of one second lets the inbox lose the message while it is still open, without a change
  // to the table by hand.
  auto inbox = zol::inbox::Inbox::open(owl, {.lease = 1s});
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(zol::post::deliver(owl, "s", "kept for next()").value_or(zol::post::Delivery::Queued),
            zol::post::Delivery::Acknowledged);
  std::vector<zol::spool::Message> other;
  // Tries to lease until the inbox's own lease has run out, for at most 30 s. From then on the
  // message belongs to this reader for an hour.
  for (const auto start = std::chrono::steady_clock::now();
       other.empty() && std::chrono::steady_clock::now() - start < 30s;) {
    std::this_thread::sleep_for(20ms);
    other = leased(owl);
  }
  ASSERT_EQ(bodies_of(other), std::vector<std::string>{"kept for next()"});
  ASSERT_TRUE(inbox->close());
  EXPECT_EQ(waiting(owl), 0u) << "the other reader's lease was ended";
  // The empty list of stale leases shows that the second reader's lease was still the current one
  // after the inbox closed.
  EXPECT_EQ(ack_leases(owl, std::span(&other[0].lease, 1)).value_or(Stale{{"failed"}}), Stale{});
}

// A reader whose lease ran out finishes nothing that another reader leased
// since; the message's latest lease does, and so may a plain id once nobody
// holds the message.
TEST_F(Spool, OnlyTheLatestLeaseOfAMessageFinishesIt) {
  const std::string owl = "render-owl";
  ASSERT_TRUE(enqueue(owl, "s", "contested"));
  ASSERT_TRUE(enqueue(owl, "s", "other"));
  // With a limit of one message both readers get the oldest, "contested". Reader A's lease has
  // ended by the time B asks, so B receives the same id under the next serial.
  const auto a = leased(owl, 0s, 1);  // reader A, whose lease runs out at once
  const auto b = leased(owl, 1h, 1);  // reader B, who has it now
  ASSERT_EQ(bodies_of(b), std::vector<std::string>{"contested"});
  ASSERT_EQ(a.at(0).id, b.at(0).id);
  const std::int64_t id = a[0].id;
  EXPECT_EQ(a[0].lease, lease_text({id, 1}));
  EXPECT_EQ(b[0].lease, lease_text({id, 2}));
  const std::string plain = std::to_string(id);
  // Takes ack_leases or release_leases as its first argument, so both are put to the same
  // question. A call that fails altogether gives an entry named "failed", which matches none of
  // the expected lists.
  const auto finish = [&](auto how, std::vector<std::string> leases) {
    auto done = how(owl, leases);
    EXPECT_TRUE(done) << done.error().message();
    return done.value_or(Stale{{"failed"}});
  };
  EXPECT_EQ(finish(release_leases, {a[0].lease}), (Stale{{a[0].lease, Why::HeldByAnother}}));
  EXPECT_EQ(finish(ack_leases, {a[0].lease}), (Stale{{a[0].lease, Why::HeldByAnother}}));
  // The reason differs from the one before: A's lease is known to be an older one, so another
  // reader has the message, while a plain id says only that somebody holds it.
  EXPECT_EQ(finish(ack_leases, {plain}), (Stale{{plain, Why::HeldNow}}));
  EXPECT_EQ(finish(release_leases, {plain}), (Stale{{plain, Why::HeldNow}}));
  // A text that names no lease: refused whole, the good one beside it too.
  const std::vector<std::string> with_a_typo = {b[0].lease, "x"};
  // The texts are read before one of them is applied. Had B's good lease been acknowledged first,
  // the message would be gone, and the lease query below would not find it still held.
  const auto typo = ack_leases(owl, with_a_typo);
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().code(), std::errc::invalid_argument);
  EXPECT_THAT(typo.error().message(), HasSubstr("'x'"));
  // B still holds it: a third reader gets only the other message.
  EXPECT_EQ(bodies_of(leased(owl, 1h)), std::vector<std::string>{"other"});
  {
    RawDb db(perch(owl) / "spool.db");
    // More than a minute is left of B's hour, so none of the refused attempts has ended or
    // shortened the lease.
    EXPECT_EQ(db.one("SELECT until_ms > ?1 FROM leases WHERE id = ?2", {now_secs() * 1000 + 60'000, id}), "1");
  }
  // B finishes, beside A's lease: B's is applied, A's finds it gone.
  EXPECT_EQ(finish(ack_leases, {b[0].lease, a[0].lease}), (Stale{{a[0].lease, Why::Gone}}));
  // The third reader still has "other" under a lease, but pending_messages lists leased messages
  // too, so it shows here. The contested one is gone, as B's acknowledgement deleted it.
  EXPECT_EQ(bodies_of(pending_messages(owl).value()), std::vector<std::string>{"other"});
}

// What a lease or an id given finds, and what becomes of its message.
TEST_F(Spool, ALeaseIsFinishedOnlyWhileItIsTheMessagesLatest) {
  // One row for each way a reader can come back with a lease or an id. It records the reason for
  // the refusal, or none if the call is applied, and the state in which the message must be left.
  struct Case {
    const char* what;
    // Queues the message and hands it out as the case says; the text to give.
    std::function<std::string(const std::string& owl)> before;
    bool acknowledge;
    std::optional<Why> refused;
    const char* after;  // gone, waiting, held or taken
  };
  const auto own = [](bool ran_out) {
    // ran_out is captured by value, because the lambda returned here runs long after the call that
    // received the parameter has ended.
    return [ran_out](const std::string& owl) {
      EXPECT_TRUE(enqueue(owl, "s", "m"));
      return leased(owl, ran_out ? 0s : 1h).at(0).lease;
    };
  };
  // This reader's lease ran out, then another reader's lease came.
  const auto superseded = [](bool still_held) {
    return [still_held](const std::string& owl) {
      EXPECT_TRUE(enqueue(owl, "s", "m"));
      const auto mine = leased(owl, 0s).at(0).lease;
      // Raises the serial, so the first lease is stale in both variants. If the second lease is
      // still running the reason is HeldByAnother, and if it has run out too it is LeasedSince.
      EXPECT_EQ(leased(owl, still_held ? 1h : 0s).size(), 1u);
      return mine;
    };
  };
  const auto plain = [](bool held) {
    return [held](const std::string& owl) {
      EXPECT_TRUE(enqueue(owl, "s", "m"));
      if (held) {
        EXPECT_EQ(leased(owl).size(), 1u);
      }
      return std::string("1");
    };
  };
  const Case cases[] = {
      {"its own lease, acknowledged", own(false), true, std::nullopt, "gone"},
      {"its own lease, released", own(false), false, std::nullopt, "waiting"},
      {"its own lease ran out, nobody took it since: acknowledged", own(true), true, std::nullopt, "gone"},
      {"its own lease ran out, nobody took it since: released", own(true), false, std::nullopt, "waiting"},
      {"another reader holds it now: acknowledged", superseded(true), true, Why::HeldByAnother, "held"},
      {"another reader holds it now: released", superseded(true), false, Why::HeldByAnother, "held"},
      {"another reader leased it since, and that ran out", superseded(false), true, Why::LeasedSince, "waiting"},
      {"acknowledged already",
       [](const std::string& owl) {
         EXPECT_TRUE(enqueue(owl, "s", "m"));
         const auto m = leased(owl).at(0);
         EXPECT_TRUE(ack_messages(owl, std::span(&m.id, 1)));
         return m.lease;
       },
       false, Why::Gone, "gone"},
      {"taken by another reader since its lease ran out",
       [](const std::string& owl) {
         EXPECT_TRUE(enqueue(owl, "s", "m"));
         const auto lease = leased(owl, 0s).at(0).lease;
         EXPECT_EQ(take_messages(owl).value().size(), 1u);
         return lease;
       },
       true, Why::Gone, "gone"},
      {"marked delivered by an older reader since its lease ran out",
       [this](const std::string& owl) {
         EXPECT_TRUE(enqueue(owl, "s", "m"));
         const auto lease = leased(owl, 0s).at(0).lease;
         // An older reader sets the flag and leaves the row in place. The lease finds the message
         // gone although its row still exists.
         EXPECT_EQ(RawDb(perch(owl) / "spool.db").exec("UPDATE messages SET delivered = 1"), SQLITE_OK);
         return lease;
       },
       true, Why::Gone, "taken"},
      {"a lease of a message never queued",
       [](const std::string& owl) {
         EXPECT_TRUE(enqueue(owl, "s", "m"));
         // The id 9 was not given out in this spool. The answer is Gone, and the message that is
         // there goes on waiting.
         return std::string("9:1");
       },
       true, Why::Gone, "waiting"},
      {"a plain id, held now: acknowledged", plain(true), true, Why::HeldNow, "held"},
      {"a plain id, held now: released", plain(true), false, Why::HeldNow, "held"},
      {"a plain id that nobody holds: acknowledged", plain(false), true, std::nullopt, "gone"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string owl = "finish-" + std::to_string(n++);
    const std::string given = c.before(owl);
    const std::string texts[] = {given};
    const auto done = c.acknowledge ? ack_leases(owl, texts) : release_leases(owl, texts);
    ASSERT_TRUE(done) << done.error().message();
    const Stale expected = c.refused ? Stale{{given, *c.refused}} : Stale{};
    EXPECT_EQ(*done, expected);
    RawDb db(perch(owl) / "spool.db");
    // The order of the questions matters. A row with delivered set is not waiting either, so it
    // must be recognised before a waiting count of 0 is read as held.
    std::string after = "waiting";
    if (db.one("SELECT count(*) FROM messages") == "0") {
      after = "gone";
    } else if (db.one("SELECT delivered FROM messages") == "1") {
      after = "taken";
    } else if (waiting(owl) == 0) {
      after = "held";
    }
    EXPECT_EQ(after, c.after);
  }
}

// A message whose lease ran out MAX_RECEIPTS times is not handed out
// again; it stays, listed, until it is revived.
TEST_F(Spool, LeasesPastMaxReceiptsMakeADeadLetterThatCanBeRevived) {
  // The message that no reader finishes must stop coming out after a set number of hand-overs, or
  // it would hold up the ones behind it for good. It is queued first, so a lease limited to one
  // message meets it before "fine".
  ASSERT_TRUE(enqueue("render-owl", "s", "poison"));
  ASSERT_TRUE(enqueue("render-owl", "s", "fine"));
  // Leases that end at once, as a reader's that never finishes.
  const auto lease_and_let_run_out = [&](std::uint32_t times) {
    std::vector<zol::spool::Message> first;
    for (std::uint32_t i = 0; i < times; ++i) {
      const auto got = leased("render-owl", 0s, 1);
      // An empty list tells the caller that the message did not come out the full number of times.
      // It cannot equal the expected message, so the check after the call fails.
      if (got.empty() || got[0].body != "poison") return std::vector<zol::spool::Message>{};
      first = without_leases(got);
    }
    return first;
  };
  const auto poison = lease_and_let_run_out(zol::spool::MAX_RECEIPTS);
  ASSERT_EQ(poison.size(), 1u);
  EXPECT_TRUE(dead_letters("render-owl").value().empty());
  // The lease that would be the sixth receipt kills it and hands out the next.
  EXPECT_EQ(bodies_of(leased("render-owl", 1h, 1)), std::vector<std::string>{"fine"});
  const auto dead = dead_letters("render-owl");
  ASSERT_TRUE(dead) << dead.error().message();
  // The dead letter keeps id, sender, body and time of the message, and its receipts stay at the
  // limit: the attempt that killed it handed nothing out and so is not counted.
  EXPECT_EQ(*dead, (std::vector<zol::spool::DeadLetter>{{poison[0], zol::spool::MAX_RECEIPTS}}));
  // Neither message waits: one is dead, and the other is leased for an hour.
  EXPECT_EQ(waiting("render-owl"), 0u);
  EXPECT_TRUE(take_messages("render-owl").value().empty());
  EXPECT_TRUE(leased("render-owl", 0s).empty());
  EXPECT_EQ(bodies_of(pending_messages("render-owl").value()), (std::vector<std::string>{"poison", "fine"}));

  const std::int64_t ids[] = {poison[0].id, 999};
  // Reviving wakes the owl again with a marker, as a release does. The unknown id 999 beside the
  // right one is passed over.
  ASSERT_TRUE(revive_messages("render-owl", ids));
  EXPECT_TRUE(has_marker(perch("render-owl")));
  EXPECT_TRUE(dead_letters("render-owl").value().empty());
  EXPECT_EQ(waiting("render-owl"), 1u);
  // Revived with its receipts reset: as many leases again before it dies.
  EXPECT_EQ(lease_and_let_run_out(zol::spool::MAX_RECEIPTS), poison);
  // This attempt kills the message for the second time. Nothing comes out in its place, because
  // "fine" is still under its lease of an hour.
  EXPECT_TRUE(leased("render-owl", 1h, 1).empty());
  EXPECT_EQ(dead_letters("render-owl").value().size(), 1u);
  // A dead letter can still be acknowledged away.
  ASSERT_TRUE(ack_messages("render-owl", ids));
  EXPECT_TRUE(dead_letters("render-owl").value().empty());
}

// What one lease hands out: at most max_count messages and max_bytes of
// senders and bodies, oldest first, except that the first goes out alone
// whatever its size. The marker stays while messages may still wait.
TEST_F(Spool, LeaseKeepsToItsCountAndItsBytes) {
  struct Case {
    const char* what;
    std::vector<std::size_t> body_sizes;  // each sender is "s", one byte
    std::size_t max_count;
    std::size_t max_bytes;
    std::vector<std::size_t> per_lease;
  };
  // The sender's one byte counts with the body. Bodies of 9 make 10 each, so 20 bytes take two and
  // 19 only one. With a limit of 50, a body of 100 goes alone when it comes first. In 1, 100, 1
  // the first lease stops before the large one and does not reach past it to the small third,
  // which keeps the order.
  const Case cases[] = {
      {"count", {1, 1, 1, 1, 1}, 2, 1000, {2, 2, 1}},
      {"bytes exactly two", {9, 9, 9}, 10, 20, {2, 1}},
      {"bytes one short of two", {9, 9, 9}, 10, 19, {1, 1, 1}},
      {"no bytes at all", {5, 5}, 10, 0, {1, 1}},
      {"large first alone", {100, 1, 1}, 10, 50, {1, 2}},
      {"large later waits for its own lease", {1, 100, 1}, 10, 50, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const zol::test::TempDir dir;
    const zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(dir.path()));
    for (std::size_t i = 0; i < c.body_sizes.size(); ++i) {
      ASSERT_TRUE(enqueue("owl", "s", std::string(c.body_sizes[i], static_cast<char>('a' + i))));
    }
    const fs::path p = dir.path() / "owlery" / "owl";
    std::vector<std::size_t> per_lease;
    std::vector<std::int64_t> order;
    // Stops after ten leases, so a lease that keeps returning nothing fails the test and does not
    // run on. min keeps left from wrapping below zero if too many messages come back.
    for (std::size_t left = c.body_sizes.size(); left > 0 && per_lease.size() < 10;) {
      const auto got = leased("owl", 1h, c.max_count, c.max_bytes);
      per_lease.push_back(got.size());
      for (const auto& m : got) order.push_back(m.id);
      left -= std::min(left, got.size());
      if (left > 0) {
        // The marker may go only once the spool has nothing more to hand out. If it went with the
        // first partial lease, the rest would lie unnoticed.
        EXPECT_TRUE(has_marker(p)) << "messages wait after lease " << per_lease.size();
      }
    }
    EXPECT_EQ(per_lease, c.per_lease);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), c.body_sizes.size());
    EXPECT_TRUE(leased("owl").empty());
    EXPECT_FALSE(has_marker(p));
  }
  // A limit of 0 messages and an owl without a perch together give an empty list and no error.
  EXPECT_TRUE(lease_messages("nobody", 1h, 0).value().empty());
}

// args: owl id, max bytes, output file. Leases once and writes the bodies'
// sizes, one a line, then the growth of its peak memory over the lease.
ZOL_TEST_CHILD(lease_large) {
  // The peak does not go down when memory is freed, so the difference between the two readings
  // shows even a short-lived second copy of the body. Nothing else of size may be allocated
  // between them.
  const std::uint64_t before = zol::test::peak_memory_bytes();
  const auto got = lease_messages(args[0], 1h, zol::spool::LEASE_MAX_COUNT, std::stoull(args[1]));
  const std::uint64_t after = zol::test::peak_memory_bytes();
  if (!got) return 2;
  std::string out;
  for (const auto& m : *got) out += std::to_string(m.body.size()) + "\n";
  zol::test::write_bytes(zol::platform::path_from_utf8(args[2]), out + "peak+" + std::to_string(after - before));
  return 0;
}

// args: owl id, body size, count. Queues that many bodies of that size.
ZOL_TEST_CHILD(enqueue_sized) {
  for (int i = 0; i < std::stoi(args[2]); ++i) {
    // The messages differ in their letter, x, y and z for a count of three, while their sizes are
    // the same.
    if (!enqueue(args[0], "s", std::string(std::stoull(args[1]), static_cast<char>('x' + i)))) return 1;
  }
  return 0;
}

// Three 20 MB messages with a 32 MB budget: one a lease, and the lease holds
// one of them at a time, not all three. Both sides run in children of a
// test process that never held a large message: on Linux a child starts
// with the peak memory of the process it was forked from.
TEST_F(Spool, LeaseOfLargeMessagesHoldsOnlyWhatItHandsOut) {
  constexpr std::size_t kSize = 20'000'000;
  // A child queues the messages, and its memory ends with it, so this process stays small for the
  // children it starts later.
  ASSERT_EQ(zol::test::spawn_child("enqueue_sized", {"render-owl", std::to_string(kSize), "3"}).wait().value_or(-1), 0);
  const fs::path out = home() / "leased.txt";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The budget of 32 << 20 is 33,554,432 bytes. One message with its sender takes 20,000,001 and
    // two would take 40,000,002, so each of the three leases hands out one.
    auto child = zol::test::spawn_child("lease_large",
                                        {"render-owl", std::to_string(32u << 20), zol::platform::path_to_utf8(out)});
    ASSERT_EQ(child.wait().value_or(-1), 0);
    const std::string text = zol::test::read_bytes(out);
    // The text must go from the first size straight to peak+, so a second message in the lease
    // would fail here.
    EXPECT_THAT(text, StartsWith(std::to_string(kSize + 0) + "\npeak+"));
    const std::uint64_t growth = std::stoull(text.substr(text.find('+') + 1));
    std::printf("[ lease    ] peak memory grew by %.1f MB over a lease of one 20 MB message\n", growth / 1e6);
    // One message costs it once: its body is read from the file into the
    // string (through SQLite's copy it was twice); all three would be three
    // times. ThreadSanitizer's shadow memory grows the resident set many
    // times over what is allocated, so there only the count holds.
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(growth, kSize * 3 / 2);
#endif
  }
  EXPECT_EQ(waiting("render-owl"), 0u);
}

// A large body is read from the file into the message, not through SQLite's
// text: what a reader gets is the same text however another writer stored it.
TEST_F(Spool, LargeBodyLeasesAsTheSameTextHoweverItIsStored) {
  // SQLite can hold the same text in different bytes: as text or as a blob, and in UTF-8 or
  // UTF-16. Reading the stored bytes directly gives the right body only when they are the UTF-8
  // text already, so the UTF-16 file is the case that needs a conversion.
  struct Case {
    const char* owl;
    const char* encoding;
    const char* value;  // SQL for the stored body, from the text t
  };
  const Case cases[] = {
      {"as-text", "UTF-8", "t"},
      {"as-blob", "UTF-8", "CAST(t AS BLOB)"},
      {"utf-16-file", "UTF-16le", "t"},
  };
  // Split in two because a hex escape takes as many hex digits as follow: written together, the e
  // of "end" would become part of \x94. The characters of two and three bytes make sure that the
  // body is not pure ASCII, where a wrong length could go unnoticed.
  const std::string tail =
      "\xC3\xA9\xE2\x80\x94"
      "end";
  // 150,000 times two bytes and the tail of 8 make 300,008 bytes. The SQL below builds the same
  // text by itself: hex of 150,000 zero bytes is that many pairs of 00, and each pair becomes xy.
  std::string text;
  for (int i = 0; i < 150'000; ++i) text += "xy";
  text += tail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owl);
    fs::create_directories(perch(c.owl));
    {
      RawDb db(perch(c.owl) / "spool.db", Open::Create);
      // The encoding must be set before the first table is made; once the database has content,
      // SQLite ignores the change.
      ASSERT_EQ(
          db.exec(std::string("PRAGMA encoding = '") + c.encoding + "';" +
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                  "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                  "WITH v(t) AS (SELECT replace(hex(zeroblob(150000)), '00', 'xy') || '" +
                  tail + "') INSERT INTO messages (from_id, body, created_at) SELECT 'a', " + c.value + ", 1 FROM v"),
          SQLITE_OK);
    }
    const auto got = zol::spool::lease_messages(c.owl, 1h);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().from_id, "a");
    EXPECT_EQ(got->front().body.size(), text.size());
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of 300 KB.
    EXPECT_TRUE(got->front().body == text);
  }
}

struct SpaceCase {
  const char* name;
  bool older_spool;   // made by a writer that knew nothing of auto_vacuum
  bool reader_stays;  // another connection stays open, so no close folds the WAL in
};

class SpoolSpace : public Spool, public ::testing::WithParamInterface<SpaceCase> {};

// A file that is not there counts as 0. The WAL is removed when the last connection closes
// cleanly, so its absence is the ordinary case and not an error.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// An acknowledged large message leaves the file small again.
TEST_P(SpoolSpace, AcknowledgedLargeMessageGivesItsSpaceBack) {
  constexpr std::size_t kSize = 64u << 20;
  const fs::path p = perch("render-owl");
  fs::create_directories(p);
  if (GetParam().older_spool) {
    RawDb db(p / "spool.db", Open::Create);
    // The table is made without auto_vacuum being set. SQLite can turn it on for a database that
    // already has tables only by rewriting the file.
    ASSERT_EQ(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                      "ttl_seconds INTEGER NOT NULL DEFAULT 0)"),
              SQLITE_OK);
  }
  if (!GetParam().older_spool) {
    // A new spool gives space back by itself, with no rewrite needed.
    ASSERT_TRUE(enqueue("render-owl", "s", "first"));
    // 2 is SQLite's incremental mode: freed pages are collected and given back on request, without
    // a rewrite of the whole file.
    EXPECT_EQ(RawDb(p / "spool.db").one("PRAGMA auto_vacuum"), "2");
  }
  std::optional<RawDb> reader;
  if (GetParam().reader_stays) {
    ASSERT_TRUE(enqueue("render-owl", "s", "small"));
    reader.emplace(p / "spool.db");
    // The query makes the connection really use the file. The count is 1 in an older spool, with
    // "small" alone, and 2 in a new one, where "first" was queued as well.
    ASSERT_EQ(reader->one("SELECT count(*) FROM messages"), GetParam().older_spool ? "1" : "2");
  }
  ASSERT_TRUE(enqueue("render-owl", "s", std::string(kSize, 'x')));
  ASSERT_TRUE(enqueue("render-owl", "s", "after"));
  // A budget of 1 GiB lets the large message go out together with the small ones in a single
  // lease.
  const auto all = leased("render-owl", 1h, 10, std::size_t{1} << 30);
  // The large message and "after" make 2, "small" adds one if a reader stays, and "first" adds one
  // in a new spool. So a new spool with a reader holds 4, and an older one without holds 2.
  ASSERT_EQ(all.size(), (GetParam().reader_stays ? 3u : 2u) + (GetParam().older_spool ? 0u : 1u));
  // The size is summed over both files, since the body may still be in the WAL and not yet in the
  // database. It shows that there was something to give back.
  EXPECT_GE(size_or_zero(p / "spool.db") + size_or_zero(p / "spool.db-wal"), kSize);
  std::vector<std::int64_t> big;
  for (const auto& m : all) {
    if (m.body.size() == kSize) big.push_back(m.id);
  }
  ASSERT_TRUE(ack_messages("render-owl", big));
  const auto db_size = size_or_zero(p / "spool.db");
  const auto wal_size = size_or_zero(p / "spool.db-wal");
  std::printf("[ space    ] after the ack: spool.db %ju bytes, WAL %ju bytes\n", db_size, wal_size);
  EXPECT_LT(db_size, 1u << 20);
  EXPECT_LT(wal_size, 1u << 20);
  RawDb db(p / "spool.db");
  EXPECT_EQ(db.one("PRAGMA auto_vacuum"), "2");  // from now on without a rewrite
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(render(db.rows("SELECT body FROM messages ORDER BY id")).back(), std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(Spool, SpoolSpace,
                         ::testing::Values(SpaceCase{"new_spool", false, false},
                                           SpaceCase{"new_spool_with_a_reader", false, true},
                                           SpaceCase{"older_spool", true, false},
                                           SpaceCase{"older_spool_with_a_reader", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- layouts: from before the version was counted, and from after ours -------

// A spool as an older version (or a newer one) left it: WAL, its
// user_version, the rows "x" and "y" waiting, and where the layout has the
// columns a row "marked" that an older reader marked delivered and a dead
// letter "dead".
struct Layout {
  // One row of the table that the layout tests share. The SQL is the whole history of the file,
  // and the two lists are what reading calls must answer both before and after a migration.
  const char* name;
  std::string sql;
  std::int64_t version;
  std::vector<std::string> pending;  // what pending_messages gives
  std::vector<std::string> dead;     // what dead_letters gives
};

const std::string kFiveColumns =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);";
const std::string kOlderLeases =
    "CREATE TABLE leases (id INTEGER PRIMARY KEY, until_ms INTEGER NOT NULL DEFAULT 0, "
    "receipts INTEGER NOT NULL DEFAULT 0, dead INTEGER NOT NULL DEFAULT 0);";
// Names the column delivered, so it fits only a table that has it. The ids follow from the order:
// x is 1, y is 2, marked is 3 and dead is 4, and the lease rows in the layouts refer to these
// numbers.
const std::string kRows =
    "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'x', 1, 0), ('b', 'y', 2, 0), "
    "('c', 'marked', 3, 1), ('d', 'dead', 4, 0);";

const std::string kVersion1Leases =
    "CREATE TABLE leases (id INTEGER PRIMARY KEY, until_ms INTEGER NOT NULL DEFAULT 0, receipts INTEGER NOT "
    "NULL DEFAULT 0, dead INTEGER NOT NULL DEFAULT 0, holder INTEGER NOT NULL DEFAULT 0, serial INTEGER NOT "
    "NULL DEFAULT 0);";
const std::string kIdTables =
    "CREATE TABLE message_ids (id INTEGER PRIMARY KEY, message_id TEXT NOT NULL UNIQUE);"
    "CREATE TABLE receipts (message_id TEXT PRIMARY KEY, state INTEGER NOT NULL, at_ms INTEGER NOT NULL, "
    "reader TEXT NOT NULL DEFAULT '');";

// Goes from the five-column table to a version above the present one. A layout without a leases
// table has no way to hold a dead letter, so the second case deletes that row and expects none.
// Where there is one, it appears in both lists, as pending_messages shows dead letters too.
std::vector<Layout> layouts() {
  const std::string table = std::string(kTableSql) + ";";
  return {
      {"before delivered and deferred",
       kFiveColumns + "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)",
       0,
       {"x", "y"},
       {}},
      {"before leases", table + kRows + "DELETE FROM messages WHERE body = 'dead'", 0, {"x", "y"}, {}},
      {"leases without holder and serial",
       table + kOlderLeases + kRows +
           "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (3, 0, 1, 0), (4, 0, 5, 1)",
       0,
       {"x", "y", "dead"},
       {"dead"}},
      {"version 1",
       table + kVersion1Leases + kRows +
           "INSERT INTO leases (id, receipts, dead) VALUES (4, 5, 1); PRAGMA user_version = 1",
       1,
       {"x", "y", "dead"},
       {"dead"}},
      {"a newer version's",
       table + kVersion1Leases + "ALTER TABLE leases ADD COLUMN reader TEXT NOT NULL DEFAULT '';" + kIdTables + kRows +
           "INSERT INTO leases (id, receipts, dead) VALUES (4, 5, 1); PRAGMA user_version = 7",
       7,
       {"x", "y", "dead"},
       {"dead"}},
  };
}

// The ASSERT in here leaves only this function, so the callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well. The connection closes on return, before the spool is
// looked at.
void make_spool(const fs::path& perch, const Layout& layout) {
  fs::create_directories(perch);
  RawDb db(perch / "spool.db", Open::Create);
  ASSERT_EQ(db.exec("PRAGMA journal_mode=WAL; " + layout.sql), SQLITE_OK) << db.last_error();
}

std::vector<std::string> bodies_of(const std::vector<zol::spool::DeadLetter>& dead) {
  std::vector<std::string> bodies;
  for (const auto& d : dead) bodies.push_back(d.message.body);
  return bodies;
}

// Reads that only look leave an older spool as it was, byte for byte, and
// answer as for any other.
TEST_F(Spool, LookingAtASpoolOfAnotherLayoutChangesNothing) {
  int n = 0;
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string owl = "look-" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(make_spool(perch(owl), layout));
    // Taken after the maker's connection has closed. The listing later has to match by name and
    // size, so a -wal file, a marker or a grown database left by a look would show.
    const auto files = tree(perch(owl));
    const std::string bytes = zol::test::read_bytes(perch(owl) / "spool.db");
    // The second round would show if the first look had changed something that alters the next
    // answer.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(bodies_of(pending_messages(owl).value()), layout.pending);
      // x and y wait in each of the layouts. The marked row and the dead letter are left out of
      // the count, although the dead one is among the pending.
      EXPECT_EQ(waiting(owl), 2u);
      EXPECT_EQ(bodies_of(dead_letters(owl).value()), layout.dead);
      const std::string id = "never sent";
      // Several of these layouts have no receipts table. A question about a message must answer
      // Unknown there, without making the table.
      EXPECT_EQ(zol::spool::receipts(owl, std::span(&id, 1)).value().at(0).state, zol::spool::ReceiptState::Unknown);
    }
    EXPECT_EQ(tree(perch(owl)), files);
    EXPECT_TRUE(zol::test::read_bytes(perch(owl) / "spool.db") == bytes) << "a look changed the file";
  }
}

// Any reader that writes brings an older spool up to date, once: every
// column, the leases table, user_version, and the rows that older readers
// marked delivered gone with their leases. A newer spool is written as it
// is, its version never lowered.
TEST_F(Spool, AWriterBringsAnOlderSpoolUpToDateOnce) {
  // The id and the lease name no message, so what the finishing calls change in the spool is the
  // migration alone.
  const std::int64_t none[] = {999};
  const std::string unknown[] = {"999:1"};
  const std::pair<const char*, std::function<bool(const std::string&)>> writers[] = {
      {"enqueue", [](const std::string& owl) { return static_cast<bool>(enqueue(owl, "s", "new")); }},
      {"take", [](const std::string& owl) { return static_cast<bool>(take_messages(owl)); }},
      {"lease", [](const std::string& owl) { return static_cast<bool>(lease_messages(owl, 1h)); }},
      {"ack", [&](const std::string& owl) { return static_cast<bool>(ack_messages(owl, none)); }},
      {"ack_leases", [&](const std::string& owl) { return static_cast<bool>(ack_leases(owl, unknown)); }},
      {"release", [&](const std::string& owl) { return static_cast<bool>(release_messages(owl, none)); }},
      {"release_leases", [&](const std::string& owl) { return static_cast<bool>(release_leases(owl, unknown)); }},
      {"revive", [&](const std::string& owl) { return static_cast<bool>(revive_messages(owl, none)); }},
      {"mark_delivered", [&](const std::string& owl) { return static_cast<bool>(mark_delivered(owl, none)); }},
      {"give back",
       [](const std::string& owl) { return static_cast<bool>(zol::spool::give_back_orphaned_leases(owl)); }},
  };
  int n = 0;
  for (const auto& layout : layouts()) {
    for (const auto& [what, write] : writers) {
      SCOPED_TRACE(std::string(layout.name) + ", " + what);
      const std::string owl = "write-" + std::to_string(n++);
      ASSERT_NO_FATAL_FAILURE(make_spool(perch(owl), layout));
      ASSERT_TRUE(write(owl));
      RawDb db(perch(owl) / "spool.db");
      // Layouts of version 0 and 1 end at 2, and the one marked 7 keeps its 7. Lowering it would
      // make a newer program migrate its own spool a second time.
      EXPECT_EQ(db.one("PRAGMA user_version"), layout.version < 2 ? "2" : std::to_string(layout.version));
      EXPECT_EQ(render(db.rows("SELECT name FROM pragma_table_info('messages') ORDER BY cid")),
                (std::vector<std::vector<std::string>>{
                    {"id"}, {"from_id"}, {"body"}, {"created_at"}, {"ttl_seconds"}, {"delivered"}, {"deferred"}}));
      EXPECT_EQ(render(db.rows("SELECT name FROM pragma_table_info('leases') ORDER BY cid")),
                (std::vector<std::vector<std::string>>{
                    {"id"}, {"until_ms"}, {"receipts"}, {"dead"}, {"holder"}, {"serial"}, {"reader"}}));
      EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name IN ('message_ids', 'receipts')"), "2");
      // A newer version's spool is not migrated: its marked row stays,
      // never handed out.
      EXPECT_EQ(db.one("SELECT count(*) FROM messages WHERE body = 'marked'"), layout.version == 0 ? "0" : "1");
      // In one of the layouts the marked row has a lease. Deleting the row must take that lease
      // with it, or the lease would refer to no message.
      EXPECT_EQ(db.one("SELECT count(*) FROM leases WHERE id NOT IN (SELECT id FROM messages)"), "0");
      EXPECT_EQ(bodies_of(dead_letters(owl).value()), layout.dead);
      // Once: a row an older reader marks now stays marked, and is consumed.
      ASSERT_EQ(db.exec("UPDATE messages SET delivered = 1 WHERE body = 'x'"), SQLITE_OK);
      // The second write meets a spool that is up to date. If it migrated again, it would delete
      // the row just marked; the row must survive it. After a take there is no such row, because
      // the first write had already consumed x.
      ASSERT_TRUE(write(owl));
      EXPECT_EQ(db.one("SELECT count(*) FROM messages WHERE body = 'x'"), what == "take"sv ? "0" : "1");
      EXPECT_THAT(bodies_of(pending_messages(owl).value()), ::testing::Not(::testing::Contains("x")));
      EXPECT_EQ(db.one("PRAGMA user_version"), layout.version < 2 ? "2" : std::to_string(layout.version));
    }
  }
}

// A spool from before leases (and before delivered and deferred) is leased
// and acknowledged like any other; the looks add nothing to it, and the
// first call that writes brings it up to date.
TEST_F(Spool, OlderSpoolLeasesAndAcknowledges) {
  fs::create_directories(perch("render-owl"));
  {
    RawDb db(perch("render-owl") / "spool.db", Open::Create);
    ASSERT_EQ(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                      "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2)"),
              SQLITE_OK);
  }
  // Opens a new connection for each question, so none stays open between the calls being tested
  // and influences them.
  const auto has_leases = [&] {
    RawDb db(perch("render-owl") / "spool.db");
    return db.one("SELECT count(*) FROM sqlite_master WHERE name = 'leases'") == "1";
  };
  EXPECT_EQ(waiting("render-owl"), 2u);
  EXPECT_TRUE(dead_letters("render-owl").value().empty());
  EXPECT_FALSE(has_leases()) << "a look made the leases table";
  const std::int64_t ids[] = {1, 2};
  // Neither message is leased, so there is nothing to release. The call succeeds and, being one
  // that writes, leaves the leases table behind.
  EXPECT_TRUE(release_messages("render-owl", ids));
  EXPECT_TRUE(has_leases());
  EXPECT_TRUE(revive_messages("render-owl", ids));
  const auto got = leased("render-owl");
  // The release and the revival before this used up no serial: both messages come out under their
  // first lease.
  EXPECT_EQ(got, (std::vector<zol::spool::Message>{{1, "a", "x", 1, "1:1"}, {2, "b", "y", 2, "2:1"}}));
  ASSERT_TRUE(ack_messages("render-owl", ids));
  RawDb db(perch("render-owl") / "spool.db");
  EXPECT_EQ(db.one("SELECT count(*) FROM messages"), "0");
}

// take_messages is a lease and an acknowledgement in one: it never takes a
// message that is leased or dead. pending_messages only looks, at them too.
TEST_F(Spool, TakeSkipsLeasedAndDeadMessages) {
  for (const char* body : {"leased", "dead", "plain", "lease ran out"}) ASSERT_TRUE(enqueue("render-owl", "s", body));
  ASSERT_EQ(bodies_of(leased("render-owl", 1h, 1)), std::vector<std::string>{"leased"});
  RawDb db(perch("render-owl") / "spool.db");
  // Written by hand to get the two states at once: message 2 is dead, and the lease of message 4
  // ended one second after the epoch, in milliseconds. The ids rely on the order of the four
  // enqueues above.
  ASSERT_EQ(db.exec("INSERT INTO leases (id, until_ms, receipts, dead) VALUES (2, 0, 5, 1), (4, 1000, 1, 0)"),
            SQLITE_OK);
  EXPECT_EQ(waiting("render-owl"), 2u);
  EXPECT_EQ(bodies_of(pending_messages("render-owl").value()),
            (std::vector<std::string>{"leased", "dead", "plain", "lease ran out"}));
  EXPECT_EQ(bodies_of(take_messages("render-owl").value()), (std::vector<std::string>{"plain", "lease ran out"}));
  // What was taken is deleted and not just flagged, and the two passed over still have delivered
  // at 0.
  EXPECT_EQ(db.one("SELECT group_concat(body || ':' || delivered, ' ') FROM messages"), "leased:0 dead:0");
  EXPECT_EQ(waiting("render-owl"), 0u);
}

// --- many processes -----------------------------------------------------------

// args: sync dir, owl id, child index, count
ZOL_TEST_CHILD(spool_burst) {
  const fs::path sync = zol::platform::path_from_utf8(args[0]);
  const int index = std::stoi(args[2]);
  const int count = std::stoi(args[3]);
  // Reported before waiting, so the test can hold back the signal until the children are running.
  // Their enqueues then overlap and do not follow one another as the processes start up.
  touch(sync / ("ready-" + args[2]));
  if (!zol::test::wait_for_files({sync / "go"}, 120s)) return 98;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto r = enqueue(args[1], "sender-" + args[2], std::to_string(index) + ":" + std::to_string(i));
    // The failure count goes up only when the call failed, as && stops before it otherwise. The
    // first message is printed and the later ones are only counted, which keeps 200 failures from
    // filling the log.
    if (!r && failures++ == 0) std::fprintf(stderr, "enqueue failed: %s\n", r.error().message().c_str());
  }
  return exit_code_for(failures);
}

// args: sync dir, spool file, expected final count. Reads while the senders
// write; the count a reader sees must never shrink.
ZOL_TEST_CHILD(spool_reader) {
  const fs::path sync = zol::platform::path_from_utf8(args[0]);
  const fs::path file = zol::platform::path_from_utf8(args[1]);
  touch(sync / "ready-reader");
  if (!zol::test::wait_for_files({sync / "go"}, 120s)) return 98;
  long long last = 0;
  auto read_count = [&]() -> int {
    RawDb db(file);  // never creates the file
    // The reader may look before the first sender has made the file. That is not yet a count, so
    // it is neither a failure nor a reason to change the last one.
    if (!db.ok()) return 0;
    const std::string n = db.one("SELECT count(*) FROM messages");
    // Asked before the result is looked at, because a damaged file would also give no count and
    // would otherwise pass for one that is not ready.
    if ((db.last_rc() & 0xff) == SQLITE_CORRUPT || (db.last_rc() & 0xff) == SQLITE_NOTADB) return 2;
    if (n == "<none>") return 0;
    // Senders only add rows and nobody takes them, so a smaller count than before means that a
    // committed message was lost from view.
    if (std::stoll(n) < last) return 1;
    last = std::stoll(n);
    return 0;
  };
  while (!zol::platform::exists(sync / "stop")) {
    if (const int rc = read_count()) return rc;
    std::this_thread::sleep_for(1ms);
  }
  // One more look after the stop signal. By then the senders have ended, so this count must be the
  // full one, given as the third argument; if it is not, the child ends with 3.
  if (const int rc = read_count()) return rc;
  return last == std::stoll(args[2]) ? 0 : 3;
}

// Each round all children meet, then each sends one message to a perch
// nobody has used.
ZOL_TEST_CHILD(spool_rounds) {
  return zol::test::take_part_in_rounds(args, [](int r, const std::string& index) -> std::optional<std::string> {
    // The owl id comes from the round alone, so the children of one round race to create the same
    // directory, database and tables. The body is the child's index, which lets the test count who
    // got through.
    const auto res = enqueue("fresh-" + std::to_string(r), "s" + index, index);
    if (res) return std::nullopt;
    return res.error().message();
  });
}

// Sixteen senders with 200 messages each make 3200 rows in one spool while a reader watches the
// count. Each row is then checked for its sender, and each pair of sender and number is looked
// for.
TEST_F(Spool, SixteenSendersAndAReaderLoseNothing) {
  constexpr int kSenders = 16;
  constexpr int kEach = 200;
  const fs::path sync = home() / "sync";
  fs::create_directories(sync);
  const fs::path file = perch("crowd") / "spool.db";

  std::vector<zol::platform::Child> senders;
  std::vector<fs::path> ready;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(zol::test::spawn_child(
        "spool_burst", {zol::platform::path_to_utf8(sync), "crowd", std::to_string(i), std::to_string(kEach)}));
    ready.push_back(sync / ("ready-" + std::to_string(i)));
  }
  auto reader = zol::test::spawn_child(
      "spool_reader",
      {zol::platform::path_to_utf8(sync), zol::platform::path_to_utf8(file), std::to_string(kSenders * kEach)});
  ready.push_back(sync / "ready-reader");
  // The signal is given only when the sixteen senders and the reader have reported, so none of
  // them misses the start.
  ASSERT_TRUE(zol::test::wait_for_files(ready, 120s));
  touch(sync / "go");
  for (int i = 0; i < kSenders; ++i) {
    auto code = senders[static_cast<std::size_t>(i)].wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << "failed enqueues of sender " << i;
  }
  // Written after the last sender has been waited for. Earlier, the reader could make its final
  // count while messages were still being added and report a false loss.
  touch(sync / "stop");
  auto reader_code = reader.wait();
  ASSERT_TRUE(reader_code);
  EXPECT_EQ(*reader_code, 0) << "1: count shrank, 2: corrupt, 3: final count wrong";

  RawDb db(file);
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  const auto rows = render(db.rows("SELECT from_id, body FROM messages"));
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kSenders * kEach));
  std::set<std::string> bodies;
  for (const auto& row : rows) {
    bodies.insert(row[1]);
    // A body such as 3:17 must come from sender-3. The part before the colon ties the two columns
    // together, so a mix-up between concurrent writers would show.
    EXPECT_EQ(row[0], "sender-" + row[1].substr(0, row[1].find(':')));
  }
  for (int i = 0; i < kSenders; ++i) {
    for (int k = 0; k < kEach; ++k) {
      EXPECT_TRUE(bodies.contains(std::to_string(i) + ":" + std::to_string(k))) << i << ":" << k;
    }
  }
  // The set drops repeated bodies, so equal sizes show that no message was stored twice.
  EXPECT_EQ(bodies.size(), rows.size());
  EXPECT_TRUE(has_marker(perch("crowd")));
}

// Creating a spool takes several steps, and a process can meet it half made by another. In each of
// 50 rounds sixteen senders start on a perch that does not exist, and each of their messages must
// be stored without an error.
TEST_F(Spool, SixteenSendersCreatingAFreshSpoolTogetherAllSucceed) {
  constexpr int kSenders = 16;
  constexpr int kRounds = 50;
  const auto codes = zol::test::run_rounds("spool_rounds", home() / "sync", kSenders, kRounds);
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << "failed enqueues of sender " << i;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    RawDb db(perch("fresh-" + std::to_string(r)) / "spool.db");
    // The bodies in one round are the indices 0 to 15, so 16 different ones show that no child's
    // message was lost.
    EXPECT_EQ(db.one("SELECT count(DISTINCT body) FROM messages"), std::to_string(kSenders));
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
