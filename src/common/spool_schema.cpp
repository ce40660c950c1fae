// The spool's layout: its tables, made with the file, and the steps that
// bring a file of an older layout up to date, each once, counted by PRAGMA
// user_version. Other programs (the check program, older versions) read and
// write the messages table too, so its definition, and the meaning of every
// column of both tables, stays as they know it.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "common/layout.hpp"
#include "common/spool_db.hpp"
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
// starts at 0, which names no lease. Older readers make it with CREATE
// TABLE IF NOT EXISTS and add the columns they know, so it keeps this shape.
constexpr std::string_view kCreateLeases =
    "CREATE TABLE IF NOT EXISTS leases (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            until_ms INTEGER NOT NULL DEFAULT 0,\n"
    "            receipts INTEGER NOT NULL DEFAULT 0,\n"
    "            dead INTEGER NOT NULL DEFAULT 0,\n"
    "            holder INTEGER NOT NULL DEFAULT 0,\n"
    "            serial INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// A message's id (see new_message_id), by its row: kept apart so that the
// messages table and its insert stay as every writer knows them. A row
// without one was stored by a sender that gives none.
constexpr std::string_view kCreateMessageIds =
    "CREATE TABLE IF NOT EXISTS message_ids (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            message_id TEXT NOT NULL UNIQUE\n"
    "        )";
// What became of a message that left the spool, by its message id: state 3
// (ReceiptState::Read), when (UNIX ms) and under which reader kind. Kept for
// the receipts' retention, so that a sender's retry is stored once and its
// receipt can be asked for.
constexpr std::string_view kCreateReceipts =
    "CREATE TABLE IF NOT EXISTS receipts (\n"
    "            message_id TEXT PRIMARY KEY,\n"
    "            state INTEGER NOT NULL,\n"
    "            at_ms INTEGER NOT NULL,\n"
    "            reader TEXT NOT NULL DEFAULT ''\n"
    "        )";
// The kind of reader that holds a lease (reader_kind_name); added, not
// made with the table, since older readers insert leases without naming it.
constexpr std::string_view kAddReader = "ALTER TABLE leases ADD COLUMN reader TEXT NOT NULL DEFAULT ''";

// The columns that tables of older layouts lack.
struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view add;
};
constexpr Column kAddedColumns[] = {
    {"messages", "delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"messages", "deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
    {"leases", "holder", "ALTER TABLE leases ADD COLUMN holder INTEGER NOT NULL DEFAULT 0"},
    {"leases", "serial", "ALTER TABLE leases ADD COLUMN serial INTEGER NOT NULL DEFAULT 0"},
};

std::expected<std::int64_t, Error> read_version(db::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return *step == db::Step::Row ? stmt->column_int64(0).value_or(0) : 0;
}

std::expected<bool, Error> has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(table, column); !bound) return std::unexpected(std::move(bound.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return *step == db::Step::Row;
}

// Version 1: both tables with every column, and one way to consume. Rows
// that older readers marked delivered were consumed; they leave the spool
// here, once, as acknowledged ones do.
std::expected<void, Error> to_version_1(db::Connection& conn) {
  for (const auto sql : {kCreateTable, kCreateLeases}) {
    if (auto made = conn.exec(sql); !made) return made;
  }
  for (const auto& c : kAddedColumns) {
    auto found = has_column(conn, c.table, c.name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) continue;
    if (auto added = conn.exec(c.add); !added) return added;
  }
  for (const auto sql : {"DELETE FROM leases WHERE id IN (SELECT id FROM messages WHERE delivered <> 0)",
                         "DELETE FROM messages WHERE delivered <> 0"}) {
    if (auto removed = conn.exec(sql); !removed) return removed;
  }
  return {};
}

// Version 2: message ids and receipts, and the reader of each lease.
std::expected<void, Error> to_version_2(db::Connection& conn) {
  for (const auto sql : {kCreateMessageIds, kCreateReceipts}) {
    if (auto made = conn.exec(sql); !made) return made;
  }
  auto found = has_column(conn, "leases", "reader");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return conn.exec(kAddReader);
  return {};
}

// Step N brings a spool of version N to N + 1.
using MigrationStep = std::expected<void, Error> (*)(db::Connection&);
constexpr MigrationStep kSteps[] = {to_version_1, to_version_2};
static_assert(std::size(kSteps) == SPOOL_VERSION);

// Under the write lock, from the version read there: another program may
// have migrated the file since the first read. A busy spool is the error
// to report, and the rollback leaves the file as it was.
std::expected<void, Error> migrate(db::Connection& conn) {
  auto tx = db::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto version = read_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= SPOOL_VERSION) return {};
  for (auto v = std::max<std::int64_t>(*version, 0); v < SPOOL_VERSION; ++v) {
    if (auto done = kSteps[v](conn); !done) return done;
  }
  if (auto set = conn.exec("PRAGMA user_version = " + std::to_string(SPOOL_VERSION)); !set) return set;
  return tx->commit();
}

// A look at an older spool leaves its file as it was: what its layout lacks
// is made on this connection alone, as TEMP objects, which shadow the
// file's for the unqualified names that the reads use. They are kept in
// memory, so no file is made for them either.
std::string as_temp(std::string_view create) {
  std::string temp(create);
  temp.replace(0, std::string_view("CREATE TABLE").size(), "CREATE TEMP TABLE");
  return temp;
}

std::expected<void, Error> shadow_older_layout(db::Connection& conn) {
  std::string columns = "id, from_id, body, created_at, ttl_seconds";
  bool shadow = false;
  for (const auto& c : kAddedColumns) {
    if (c.table != "messages") continue;
    auto found = has_column(conn, c.table, c.name);
    if (!found) return std::unexpected(std::move(found.error()));
    columns += *found ? ", " + std::string(c.name) : ", 0 AS " + std::string(c.name);
    shadow = shadow || !*found;
  }
  auto leases = db::has_table(conn, "leases");
  if (!leases) return std::unexpected(std::move(leases.error()));
  auto reader = *leases ? has_column(conn, "leases", "reader") : std::expected<bool, Error>(false);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto memory = conn.exec("PRAGMA temp_store = MEMORY"); !memory) return memory;
  if (shadow) {
    if (auto made = conn.exec("CREATE TEMP VIEW messages AS SELECT " + columns + " FROM main.messages"); !made) {
      return made;
    }
  }
  if (!*leases) {
    std::string temp = as_temp(kCreateLeases);
    temp.insert(temp.rfind('\n'), ",\n            reader TEXT NOT NULL DEFAULT ''");
    if (auto made = conn.exec(temp); !made) return made;
  } else if (!*reader) {
    // The looks read no holder nor serial, which a leases table from before
    // they were counted may lack too.
    if (auto made = conn.exec("CREATE TEMP VIEW leases AS SELECT *, '' AS reader FROM main.leases"); !made) {
      return made;
    }
  }
  for (const auto& [name, create] :
       {std::pair{"message_ids", kCreateMessageIds}, std::pair{"receipts", kCreateReceipts}}) {
    auto found = db::has_table(conn, name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) continue;
    if (auto made = conn.exec(as_temp(create)); !made) return made;
  }
  return {};
}

}  // namespace

std::expected<db::Connection, Error> open_spool(const fs::path& perch) {
  const fs::path file = layout::spool_in(perch);
  // Taken only by a file that this open makes: a new spool can give back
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
  // A current spool costs this one read; a new file is version 0 and gets
  // its tables from the steps.
  auto version = read_version(*conn);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < SPOOL_VERSION) {
    if (auto migrated = migrate(*conn); !migrated) return std::unexpected(std::move(migrated.error()));
  }
  return conn;
}

std::expected<std::optional<db::Connection>, Error> open_existing_spool(const fs::path& perch, Access access) {
  const fs::path file = layout::spool_in(perch);
  if (!platform::exists(file)) return std::nullopt;
  auto conn = db::Connection::open_existing(file);
  if (!conn) {
    if (!platform::exists(file)) return std::nullopt;  // gone since the look
    return std::unexpected(std::move(conn.error()));
  }
  auto version = read_version(*conn);
  if (!version) return std::unexpected(std::move(version.error()));
  // A newer layout keeps what this one knows: it is read as this one.
  if (*version >= SPOOL_VERSION) return std::optional<db::Connection>(std::move(*conn));
  auto found = db::has_table(*conn, "messages");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto ready = access == Access::Write ? migrate(*conn) : shadow_older_layout(*conn);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return std::optional<db::Connection>(std::move(*conn));
}

}  // namespace zol::spool
