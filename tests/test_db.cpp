#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <zol/home.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "common/db.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using zol::db::Connection;
using zol::db::Step;
using zol::test::sqlite::Open;
using zol::test::sqlite::RawDb;
using zol::test::sqlite::Value;

namespace {

using Db = zol::test::TempHome;

TEST_F(Db, LinkedSqliteHasTheWalResetFix) { EXPECT_GE(sqlite3_libversion_number(), 3051003) << sqlite3_libversion(); }

TEST_F(Db, OpenCreatesAWalDatabase) {
  const fs::path file = home() / "x.db";
  {
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v)"));
  }
  // WAL is recorded in the file, so a plain connection sees it too.
  RawDb raw(file, Open::ReadOnly);
  ASSERT_TRUE(raw.ok()) << raw.last_error();
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), Value("wal"));
}

TEST_F(Db, OpenFailuresAreSqliteErrorsWithTheirMessage) {
  zol::test::write_bytes(home() / "garbage.db", std::string(4096, 'x'));
  struct Case {
    const char* what;
    fs::path file;
    int primary_code;
  };
  for (const auto& c :
       {Case{"missing directory", home() / "nope" / "x.db", SQLITE_CANTOPEN},
        Case{"a directory", home(), SQLITE_CANTOPEN}, Case{"not a database", home() / "garbage.db", SQLITE_NOTADB}}) {
    SCOPED_TRACE(c.what);
    auto conn = Connection::open(c.file);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().sqlite_code() & 0xff, c.primary_code);
    EXPECT_FALSE(conn.error().message().empty());
  }
  EXPECT_FALSE(zol::platform::exists(home() / "nope"));
}

TEST_F(Db, ErrorsReadAsContextThenTheirCause) {
  const auto ec = std::make_error_code(std::errc::permission_denied);
  struct Case {
    const char* what;
    zol::Error error;
    std::string message;
  };
  for (const auto& c : {
           Case{"os", zol::Error::os("open x", ec), "open x: " + ec.message()},
           Case{"os, no context", zol::Error::os("", ec), ec.message()},
           Case{"sqlite", zol::Error::sqlite("x.db", SQLITE_BUSY, "database is locked"), "x.db: database is locked"},
           Case{"refused", zol::Error::refused("owl id is not valid UTF-8"), "owl id is not valid UTF-8"},
           Case{"within", zol::Error::os("open x", ec).within("queue for owl"),
                "queue for owl: open x: " + ec.message()},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(zol::Error::os("open x", ec).code(), ec);
  EXPECT_EQ(zol::Error::os("open x", ec).sqlite_code(), 0);
  EXPECT_EQ(zol::Error::refused("no").code(), std::errc::invalid_argument);
}

// --- what kind of failure each cause is ------------------------------------

using Kind = zol::Error::Kind;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Other:
      return "Other";
    case Kind::Busy:
      return "Busy";
    case Kind::Held:
      return "Held";
    case Kind::Refused:
      return "Refused";
    case Kind::NotFound:
      return "NotFound";
    case Kind::Io:
      return "Io";
    case Kind::Os:
      return "Os";
  }
  return "?";
}

std::expected<void, zol::Error> opened(const std::expected<Connection, zol::Error>& conn) {
  if (!conn) return std::unexpected(conn.error());
  return {};
}

struct KindCase {
  const char* name;
  // Brings the cause about in the test's home; the failure it met.
  std::expected<void, zol::Error> (*fail)(const fs::path& home);
  Kind kind;
  bool windows_only = false;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ErrorKind : public zol::test::TempHome, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ErrorKind, ComesFromTheCauseAndSurvivesContext) {
  const auto& c = GetParam();
  if (c.windows_only && !zol::platform::is_windows) GTEST_SKIP() << "share modes are a Windows feature";
  auto failed = c.fail(home());
  ASSERT_FALSE(failed) << "the cause did not fail";
  zol::Error error = std::move(failed.error());
  EXPECT_EQ(kind_name(error.kind()), std::string(kind_name(c.kind))) << error.message();
  EXPECT_EQ(error.busy(), c.kind == Kind::Busy || c.kind == Kind::Held);
  EXPECT_EQ(error.held(), c.kind == Kind::Held);

  const std::string message = error.message();
  const auto code = error.code();
  const int sqlite_code = error.sqlite_code();
  const int system_errno = error.system_errno();
  const zol::Error outer = std::move(error).within("deliver to owl");
  EXPECT_EQ(outer.message(), "deliver to owl: " + message);
  EXPECT_EQ(kind_name(outer.kind()), std::string(kind_name(c.kind)));
  EXPECT_EQ(outer.code(), code);
  EXPECT_EQ(outer.sqlite_code(), sqlite_code);
  EXPECT_EQ(outer.system_errno(), system_errno);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ErrorKind,
    ::testing::Values(
        KindCase{"write_under_another_connections_write_lock",
                 [](const fs::path& home) -> std::expected<void, zol::Error> {
                   const fs::path file = home / "x.db";
                   auto conn = Connection::open(file);
                   if (!conn) return std::unexpected(conn.error());
                   RawDb holder(file);
                   if (holder.exec("CREATE TABLE t (v); BEGIN IMMEDIATE;") != SQLITE_OK) return {};
                   // The lock outlasts this budget; the library's own would only take longer.
                   const zol::db::WaitLimit limit(std::chrono::milliseconds(200));
                   return conn->exec("INSERT INTO t VALUES (1)");
                 },
                 Kind::Busy},
        KindCase{"database_another_program_holds_open",
                 [](const fs::path& home) -> std::expected<void, zol::Error> {
                   const fs::path file = home / "x.db";
                   if (!opened(Connection::open(file))) return {};
                   const zol::test::FileHold hold(file, zol::test::FileHold::Shares::Nothing);
                   if (!hold.held()) return {};
                   return opened(Connection::open(file));
                 },
                 Kind::Held, true},
        KindCase{"owl_id_that_names_no_perch",
                 [](const fs::path& home) { return zol::registry::register_agent("../owl", "127.0.0.1:1", 1, home); },
                 Kind::Refused},
        KindCase{"settings_file_that_cannot_be_written_back_as_it_is",
                 [](const fs::path& home) {
                   zol::test::write_bytes(home / "settings.json", R"({"theme":"dark","theme":"light"})");
                   return zol::sync_settings::save_sync_settings({});
                 },
                 Kind::Refused},
        KindCase{"database_that_is_not_there",
                 [](const fs::path& home) { return opened(Connection::open_existing(home / "missing.db")); },
                 Kind::NotFound},
        KindCase{"database_in_a_folder_that_is_not_there",
                 [](const fs::path& home) { return opened(Connection::open(home / "nope" / "x.db")); },
                 Kind::NotFound},
        KindCase{"file_the_os_cannot_find",
                 [](const fs::path& home) -> std::expected<void, zol::Error> {
                   const auto read = zol::platform::read_file(home / "missing", 16);
                   if (read) return {};
                   return std::unexpected(zol::Error::os("read missing", read.error()));
                 },
                 Kind::NotFound},
        KindCase{"file_that_is_not_a_database",
                 [](const fs::path& home) {
                   zol::test::write_bytes(home / "garbage.db", std::string(4096, 'x'));
                   return opened(Connection::open(home / "garbage.db"));
                 },
                 Kind::Io},
        KindCase{"folder_where_the_database_belongs",
                 [](const fs::path& home) { return opened(Connection::open(home)); }, Kind::Os}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Db, OpenFailureKeepsTheFileAndTheOsCause) {
  // A directory where the file must go: SQLite says it cannot open it, the OS says why.
  const fs::path file = home() / "dir.db";
  ASSERT_TRUE(zol::platform::create_directories(file));
  auto conn = Connection::open(file);
  ASSERT_FALSE(conn);
  const std::string message = conn.error().message();
  EXPECT_NE(message.find("open " + zol::platform::path_to_utf8(file) + ": unable to open database file"),
            std::string::npos)
      << message;
  if constexpr (!zol::platform::is_windows) {
    EXPECT_EQ(conn.error().code(), std::errc::is_a_directory) << message;
    EXPECT_NE(message.find(std::make_error_code(std::errc::is_a_directory).message()), std::string::npos) << message;
  }
}

TEST_F(Db, BindsKeepTypeAndBytesAndReadsRefuseOtherTypes) {
  auto conn = Connection::open(home() / "x.db");
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT typeof(?1), ?1, typeof(?2), ?2, length(CAST(?3 AS BLOB))");
  ASSERT_TRUE(stmt);
  // An empty view has no data pointer; it must still bind as an empty text.
  ASSERT_TRUE(stmt->bind_text(1, std::string_view{}));
  ASSERT_TRUE(stmt->bind_int64(2, -9007199254740993));
  ASSERT_TRUE(stmt->bind_text(3, std::string_view("a\0b\n", 4)));
  ASSERT_EQ(stmt->step(), Step::Row);
  EXPECT_EQ(stmt->column_text(0), "text");
  EXPECT_EQ(stmt->column_text(1), "");
  EXPECT_EQ(stmt->column_int64(3), -9007199254740993);
  EXPECT_EQ(stmt->column_int64(4), 4);
  EXPECT_EQ(stmt->column_int64(1), std::nullopt);
  EXPECT_EQ(stmt->column_text(3), std::nullopt);
  EXPECT_EQ(stmt->step(), Step::Done);
}

// Turning a file to WAL upgrades the pragma's own read lock to a write
// lock. While another connection holds the write lock, SQLite refuses that
// upgrade at once, without its busy handler, as waiting could deadlock. The
// open must wait the writer out instead of failing.
TEST_F(Db, OpenWaitsForAWriterThatBlocksTheSwitchToWal) {
  const fs::path file = home() / "x.db";
  // The commit needs every read lock gone, the open's retries included, so
  // the writer waits for them (its busy timeout) as any real writer would.
  RawDb writer(file, Open::Create);
  ASSERT_EQ(writer.exec("CREATE TABLE t (v); BEGIN IMMEDIATE;"), SQLITE_OK) << writer.last_error();
  int commit = SQLITE_ERROR;
  std::thread release([&writer, &commit] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    commit = writer.exec("COMMIT");
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::open(file);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_EQ(commit, SQLITE_OK);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// args: database file, sync dir. Holds the write lock for 300 ms, then
// commits. A process of its own: within one process two WAL connections
// share the wal-index mapping, whose lock-free reads ThreadSanitizer reports.
ZOL_TEST_CHILD(db_brief_writer) {
  const fs::path sync = zol::platform::path_from_utf8(args[1]);
  RawDb writer(zol::platform::path_from_utf8(args[0]));
  if (!writer.ok()) return 1;
  if (writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);") != SQLITE_OK) return 2;
  zol::test::write_bytes(sync / "locked", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return writer.exec("COMMIT") == SQLITE_OK ? 0 : 3;
}

// The connection's own busy handler (which replaces the one that PRAGMA
// busy_timeout installs) must wait a writer out, not fail at once.
TEST_F(Db, StatementWaitsForAWriterToCommit) {
  const fs::path file = home() / "x.db";
  auto conn = Connection::open(file);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v)"));
  auto writer = zol::test::spawn_child("db_brief_writer",
                                       {zol::platform::path_to_utf8(file), zol::platform::path_to_utf8(home())});
  ASSERT_TRUE(zol::test::wait_for_files({home() / "locked"}, std::chrono::seconds(60)));
  const auto inserted = conn->exec("INSERT INTO t VALUES (2)");
  const auto code = writer.wait();
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 0) << "1: open, 2: lock, 3: commit failed";
  ASSERT_TRUE(inserted) << inserted.error().message();
  auto count = conn->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), Step::Row);
  EXPECT_EQ(count->column_int64(0), 2);
}

// Bytes of a file from the start, read or overwritten in place (never
// truncated), as another program sharing the file would.
std::string read_head(const fs::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
}
void overwrite_head(const fs::path& file, std::string_view bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A writer holds a WAL database's write lock while both copies of the WAL
// index's header are torn, as a writer that stalled halfway through writing
// them leaves them. A reader cannot rebuild the index without the write
// lock, and SQLite tries again in a loop of its own that asks no busy
// handler and sleeps longer each time, about ten seconds in all.
class StuckWalIndex : public zol::test::TempHome {
 protected:
  static constexpr std::size_t kHeaders = 96;

  // Holds the write lock on `file`, a WAL database with a table t, and
  // tears the index.
  void stick(const fs::path& file) {
    shm_ = file;
    shm_ += "-shm";
    writer_.emplace(file, Open::Create);
    ASSERT_EQ(writer_->exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (v); INSERT INTO t VALUES (1);"
                            "BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"),
              SQLITE_OK)
        << writer_->last_error();
    saved_ = read_head(shm_, kHeaders);
    ASSERT_EQ(saved_.size(), kHeaders);
    overwrite_head(shm_, std::string(kHeaders, '\0'));
  }
  // The index readable again; the write lock still held.
  void mend() { overwrite_head(shm_, saved_); }
  void TearDown() override {
    if (!writer_) return;
    mend();
    EXPECT_EQ(writer_->exec("ROLLBACK"), SQLITE_OK) << writer_->last_error();
    writer_.reset();
  }

  fs::path shm_;
  std::string saved_;
  std::optional<RawDb> writer_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// What a read may take past the budget: scheduling on a loaded machine, a
// small part of what SQLite's loop alone adds.
constexpr auto kLate = std::chrono::milliseconds(2500);
constexpr auto kBudget = std::chrono::milliseconds(zol::db::BUSY_TIMEOUT_MS);

TEST_F(StuckWalIndex, AReadIsBusyWithinTheBudget) {
  const fs::path file = home() / "x.db";
  ASSERT_NO_FATAL_FAILURE(stick(file));
  const auto start = std::chrono::steady_clock::now();
  auto read = [&]() -> std::expected<void, zol::Error> {
    auto conn = Connection::open_existing(file);
    if (!conn) return std::unexpected(conn.error());
    return conn->exec("SELECT count(*) FROM t");
  }();
  const auto waited = since(start);
  ASSERT_FALSE(read) << "read past a writer that holds the index";
  EXPECT_EQ(read.error().sqlite_code() & 0xff, SQLITE_BUSY) << read.error().message();
  EXPECT_LT(waited, kBudget + kLate) << waited.count() << " ms";
}

// A reader's lease waits first for the index, then for the write lock: both
// waits share one budget, rather than each having its own.
TEST_F(StuckWalIndex, ALeaseIsBusyWithinOneBudgetForAllItsWaits) {
  ASSERT_TRUE(zol::spool::enqueue("owl", "b", "hi"));
  ASSERT_NO_FATAL_FAILURE(stick(zol::home::perch_dir("owl") / "spool.db"));
  std::thread mender([this] {
    std::this_thread::sleep_for(kBudget * 4 / 5);
    mend();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto leased = zol::spool::lease_messages("owl", std::chrono::seconds(60));
  const auto waited = since(start);
  mender.join();
  ASSERT_FALSE(leased) << "leased past a writer that holds the spool";
  EXPECT_EQ(leased.error().sqlite_code() & 0xff, SQLITE_BUSY) << leased.error().message();
  EXPECT_LT(waited, kBudget + kLate) << waited.count() << " ms";
}

}  // namespace
