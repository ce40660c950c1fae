#include "common/spool_db.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <zol/stop.hpp>

#include "common/layout.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// The reader's state of a message, beside the messages table so that its
// definition stays as every writer knows it. A message without a row here
// has no lease, no receipts and is not dead. `holder` is the process id of
// the inbox that holds the lease, 0 for a lease that only its time ends; a
// reader that knows no holders writes none, and its leases are time leases.
// `serial` names the latest lease, so that only its reader finishes it; a
// reader that knows no serials leaves it as it is, and a row it makes
// starts at 0, which names no lease.
constexpr std::string_view kCreateLeases =
    "CREATE TABLE IF NOT EXISTS leases (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            until_ms INTEGER NOT NULL DEFAULT 0,\n"
    "            receipts INTEGER NOT NULL DEFAULT 0,\n"
    "            dead INTEGER NOT NULL DEFAULT 0,\n"
    "            holder INTEGER NOT NULL DEFAULT 0,\n"
    "            serial INTEGER NOT NULL DEFAULT 0\n"
    "        )";
// Columns that leases tables made by older readers lack.
constexpr std::string_view kLeaseMigrations[] = {
    "ALTER TABLE leases ADD COLUMN holder INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE leases ADD COLUMN serial INTEGER NOT NULL DEFAULT 0",
};

// Columns that older layouts of the table lack.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

// A table that has the column already makes SQLite refuse the ALTER with
// this text, and with no code of its own.
constexpr std::string_view kDuplicateColumn = "duplicate column name";

bool is_duplicate_column(const Error& e) {
  return (e.sqlite_code() & 0xff) == 1 /* SQLITE_ERROR */ && e.message().find(kDuplicateColumn) != std::string::npos;
}

// Adds the columns an older table lacks. On a current table every ALTER is
// refused as a duplicate column, the ordinary case, while it is prepared (or,
// when another writer added the column in between, while it runs); any other
// failure (busy, I/O) is returned, rather than met later as a missing column.
std::expected<void, Error> migrate(db::Connection& conn, std::span<const std::string_view> migrations) {
  for (const auto sql : migrations) {
    if (auto added = conn.exec_unless_refused(sql, kDuplicateColumn); !added && !is_duplicate_column(added.error())) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<db::Connection, Error> open_spool(const fs::path& perch) {
  const fs::path file = layout::spool_in(perch);
  // Takes effect only in a file not written yet: a new spool can give back
  // the pages of acknowledged messages without a VACUUM.
  constexpr std::string_view first = "PRAGMA auto_vacuum=INCREMENTAL";
  auto conn = db::Connection::open(file, first);
  // The perch is nearly always there: only a failed open looks for it, and
  // opens again in the perch made for it.
  if (!conn && !platform::exists(perch)) {
    if (auto made = platform::create_directories(perch); !made) {
      return std::unexpected(Error::os("create the perch " + platform::path_to_utf8(perch), made.error()));
    }
    conn = db::Connection::open(file, first);
  }
  if (!conn) return conn;
  if (auto made = conn->exec(kCreateTable); !made) return std::unexpected(std::move(made.error()));
  if (auto migrated = migrate(*conn, kMigrations); !migrated) return std::unexpected(std::move(migrated.error()));
  return conn;
}

std::expected<std::optional<db::Connection>, Error> open_existing_spool(const fs::path& perch) {
  const fs::path file = layout::spool_in(perch);
  if (!platform::exists(file)) return std::nullopt;
  auto conn = db::Connection::open_existing(file);
  if (!conn) {
    if (!platform::exists(file)) return std::nullopt;  // gone since the look
    return std::unexpected(std::move(conn.error()));
  }
  auto found = db::has_table(*conn, "messages");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  if (auto migrated = migrate(*conn, kMigrations); !migrated) return std::unexpected(std::move(migrated.error()));
  return std::optional<db::Connection>(std::move(*conn));
}

std::expected<void, Error> ensure_leases(db::Connection& conn) {
  if (auto made = conn.exec(kCreateLeases); !made) return made;
  return migrate(conn, kLeaseMigrations);
}

std::int64_t unix_now_ms() {
  const auto since_epoch = platform::utc_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) (void)unix_now_secs();  // throws
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::uint64_t unix_now_secs() {
  const auto since_epoch = platform::utc_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    throw Stop("System clock before UNIX epoch", "the clock reads a time before 1970-01-01T00:00:00Z");
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<void, Error> insert_message(const fs::path& perch, Outgoing message) {
  // Nothing is committed before the insert's step, so a held file (Windows)
  // can send the whole unit back to the open.
  auto inserted = db::retry_while_held([&]() -> std::expected<void, Error> {
    auto conn = open_spool(perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    const db::SmallCache cache(*conn, message.body.size() >= LARGE_BODY);
    auto stmt = conn->prepare(kInsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The body is read where it lies: the statement ends before the call.
    if (auto bound = stmt->bind(message.from_id, db::Borrowed{message.body}, now, 0); !bound) return bound;
    if (auto done = stmt->step(); !done) return std::unexpected(std::move(done.error()));
    return {};
  });
  if (!inserted) return inserted;
  // Only after the commit, so that a reader who sees the marker finds the row.
  touch_has_messages(perch);
  return {};
}

void touch_has_messages(const fs::path& perch) {
  // The marker is only a hint: a perch that cannot be made, or a refused
  // write (never through a link planted there), costs the owl a wake-up,
  // not a message, and its reader polls the spool anyway.
  // The perch is nearly always there: only a failed write looks for it.
  const fs::path marker = layout::marker_in(perch);
  if (platform::write_file_no_follow(marker, {}) || platform::exists(perch)) return;
  (void)platform::create_directories(perch);
  (void)platform::write_file_no_follow(marker, {});
}

std::expected<void, Error> insert_received(db::Connection& conn, std::span<Message> messages, std::size_t leased,
                                           std::int64_t until_ms, std::uint32_t holder) {
  if (messages.empty()) return {};
  const db::SmallCache cache(
      conn, std::ranges::any_of(messages, [](const Message& m) { return m.body.size() >= LARGE_BODY; }));
  auto transaction = db::Transaction::begin_immediate(conn);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  auto insert = conn.prepare(kInsert);
  if (!insert) return std::unexpected(std::move(insert.error()));
  // A new message's first lease: no lease of its id came before.
  auto lease = conn.prepare(
      "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead, holder, serial) VALUES (?1, ?2, 1, 0, ?3, 1)");
  if (!lease) return std::unexpected(std::move(lease.error()));
  std::size_t stored = 0;
  for (auto& m : messages) {
    // The messages outlive the statement, so their bodies are not copied.
    if (auto bound = insert->bind(m.from_id, db::Borrowed{m.body}, now, 0); !bound)
      return std::unexpected(std::move(bound.error()));
    if (auto done = insert->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto again = insert->reset(); !again) return std::unexpected(std::move(again.error()));
    m.id = conn.last_insert_rowid();
    m.created_at = now;
    m.lease.clear();
    if (++stored > leased) continue;
    m.lease = lease_text({m.id, 1});
    if (auto bound = lease->bind(m.id, until_ms, holder); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = lease->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto again = lease->reset(); !again) return std::unexpected(std::move(again.error()));
  }
  return transaction->commit();
}

}  // namespace zol::spool
