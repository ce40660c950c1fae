#include <zol/spool.hpp>

#include <chrono>

#include <zol/perch_path.hpp>
#include <zol/stop.hpp>

#include "common/spool_db.hpp"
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

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

std::expected<fs::path, db::DbError> make_perch(std::string_view owl_id) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(
        db::DbError::from_error_code(std::make_error_code(std::errc::invalid_argument), std::move(reason)));
  };
  // Checked before perch_dir, which would already create the home.
  if (auto reason = perch_path::unsafe_perch_reason(owl_id)) return refuse(std::move(*reason));
  fs::path perch = perch_path::perch_dir(owl_id);
  if (auto reason = perch_path::foreign_perch_reason(owl_id, perch)) return refuse(std::move(*reason));
  if (!platform::exists(perch)) {
    if (auto made = platform::create_directories(perch); !made) {
      return std::unexpected(db::DbError::from_error_code(made.error()));
    }
    // Another sender may have made the other owl's perch since the check;
    // whoever made it first, the name on disk now tells whose it is.
    if (auto reason = perch_path::foreign_perch_reason(owl_id, perch)) return refuse(std::move(*reason));
  }
  return perch;
}

std::expected<void, db::DbError> enqueue(std::string_view owl_id, std::string_view sender, std::string_view body) {
  auto perch = make_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  return insert_message(*perch, sender, body);
}

std::expected<db::Connection, db::DbError> open_spool(const fs::path& perch) {
  if (!platform::exists(perch)) {
    if (auto made = platform::create_directories(perch); !made) {
      return std::unexpected(db::DbError::from_error_code(made.error()));
    }
  }
  auto conn = db::Connection::open(perch / "spool.db");
  if (!conn) return conn;
  if (auto made = conn->exec(kCreateTable); !made) return std::unexpected(made.error());
  // On every current table these fail as duplicate columns; on an older one
  // they add the columns.
  for (const auto sql : kMigrations) (void)conn->exec(sql);
  return conn;
}

std::uint64_t unix_now_secs() {
  const auto since_epoch = platform::utc_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    throw Stop("System clock before UNIX epoch", "the clock reads a time before 1970-01-01T00:00:00Z");
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<void, db::DbError> insert_message(const fs::path& perch, std::string_view sender, std::string_view body) {
  // Nothing is committed before the insert's step, so a held file (Windows)
  // can send the whole unit back to the open.
  auto inserted = db::retry_while_held([&]() -> std::expected<void, db::DbError> {
    auto conn = open_spool(perch);
    if (!conn) return std::unexpected(conn.error());
    const std::uint64_t now = unix_now_secs();
    auto stmt = conn->prepare(kInsert);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, sender); !r) return r;
    if (auto r = stmt->bind_text(2, body); !r) return r;
    if (auto r = stmt->bind_int64(3, static_cast<std::int64_t>(now)); !r) return r;
    if (auto r = stmt->bind_int64(4, 0); !r) return r;
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
  });
  if (!inserted) return inserted;
  // Only after the commit, so that a reader who sees the marker finds the row.
  touch_has_messages(perch);
  return {};
}

void touch_has_messages(const fs::path& perch) {
  if (!platform::exists(perch)) (void)platform::create_directories(perch);
  // Never through a link planted there: the row is in, so a refused marker
  // is only a marker lost.
  (void)platform::write_file_no_follow(perch / ".has-messages", {});
}

}  // namespace zol::spool
