// The owl's side of its spool: reading the rows that senders queued and
// marking them delivered. Creates nothing: an owl that was never written to
// has no messages, and its home stays as it was.
#include <chrono>
#include <optional>
#include <utility>
#include <zol/perch_path.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
namespace {

// The rows handed out, and (in take_messages) marked, with one `now`
// bound as ?1: inside one write transaction both see exactly the same rows.
// Values that an outside writer stored with another type are given as
// their bytes rather than dropped.
constexpr std::string_view kPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) FROM messages "
    "WHERE delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds <= ?1) "
    "ORDER BY id";
constexpr std::string_view kTakePending =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds <= ?1)";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kHasTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'";

// The same as the sending half's open, so that a spool from an older
// layout reads the same way; both fail harmlessly on a current table.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

db::DbError refusal(std::string reason) {
  return db::DbError::from_error_code(std::make_error_code(std::errc::invalid_argument), std::move(reason));
}

// The owl's perch when it exists; none when it does not. Ids are refused
// under enqueue's rules, and a perch that the disk names after another owl
// is never read.
std::expected<std::optional<fs::path>, db::DbError> existing_perch(std::string_view owl_id) {
  if (auto reason = perch_path::unsafe_perch_reason(owl_id)) return std::unexpected(refusal(std::move(*reason)));
  fs::path perch = perch_path::perch_dir_in(owlery::home_path() / "owlery", owl_id);
  if (!platform::is_directory(perch)) return std::nullopt;
  if (auto reason = perch_path::foreign_perch_reason(owl_id, perch)) {
    return std::unexpected(refusal(std::move(*reason)));
  }
  return perch;
}

// Ends the transaction with a rollback unless it was committed.
class Transaction {
 public:
  static std::expected<Transaction, db::DbError> begin_immediate(db::Connection& conn) {
    // A busy BEGIN is retried by its own step; once it returns, this
    // connection holds the write lock.
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(conn);
  }
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (conn_) (void)conn_->exec("ROLLBACK");
  }
  std::expected<void, db::DbError> commit() {
    auto done = conn_->exec("COMMIT");
    if (done) conn_ = nullptr;
    return done;
  }

 private:
  explicit Transaction(db::Connection& conn) noexcept : conn_(&conn) {}
  db::Connection* conn_;
};

// The spool's connection; none when the perch holds no spool.db (or one
// without the messages table), and then nothing has been made.
std::expected<std::optional<db::Connection>, db::DbError> open_existing_spool(const fs::path& perch) {
  const fs::path file = perch / "spool.db";
  if (!platform::exists(file)) return std::nullopt;
  auto conn = db::Connection::open_existing(file);
  if (!conn) {
    if (!platform::exists(file)) return std::nullopt;  // gone since the look
    return std::unexpected(conn.error());
  }
  auto has_table = conn->prepare(kHasTable);
  if (!has_table) return std::unexpected(has_table.error());
  auto found = has_table->step();
  if (!found) return std::unexpected(found.error());
  if (*found != db::Step::Row) return std::nullopt;
  for (const auto sql : kMigrations) (void)conn->exec(sql);
  return std::optional<db::Connection>(std::move(*conn));
}

std::expected<std::vector<Message>, db::DbError> read_pending(db::Connection& conn, std::int64_t now) {
  auto stmt = conn.prepare(kPending);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, now); !bound) return std::unexpected(bound.error());
  std::vector<Message> messages;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == db::Step::Done) return messages;
    messages.push_back(Message{stmt->column_int64(0).value_or(0), stmt->column_text(1).value_or(std::string()),
                               stmt->column_text(2).value_or(std::string()), stmt->column_int64(3).value_or(0)});
  }
}

std::int64_t now_secs() { return static_cast<std::int64_t>(unix_now_secs()); }

// Removes the marker first, so that a message committed after the read
// below leaves a new one, then runs `read` on the open spool. When the read
// fails, the rows it would have given are still there: the marker is put
// back so that the wake-up is not lost with them.
template <typename Read>
std::expected<std::vector<Message>, db::DbError> drain(std::string_view owl_id, Read read) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch) return std::vector<Message>{};
  const fs::path marker = **perch / ".has-messages";
  // A marker that cannot be removed only wakes the owl once more.
  (void)platform::remove_file(marker);
  auto taken = db::retry_while_held([&]() -> std::expected<std::vector<Message>, db::DbError> {
    auto conn = open_existing_spool(**perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return std::vector<Message>{};
    return read(**conn);
  });
  if (!taken) (void)platform::write_file_no_follow(marker, {});
  return taken;
}

}  // namespace

std::expected<std::vector<Message>, db::DbError> pending_messages(std::string_view owl_id) {
  return drain(owl_id, [](db::Connection& conn) { return read_pending(conn, now_secs()); });
}

std::expected<std::vector<Message>, db::DbError> take_messages(std::string_view owl_id) {
  return drain(owl_id, [](db::Connection& conn) -> std::expected<std::vector<Message>, db::DbError> {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    const std::int64_t now = now_secs();
    auto messages = read_pending(conn, now);
    if (!messages) return messages;
    if (messages->empty()) return messages;  // the rollback ends a transaction that changed nothing
    auto mark = conn.prepare(kTakePending);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (auto bound = mark->bind_int64(1, now); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = mark->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return messages;
  });
}

std::expected<void, db::DbError> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch || ids.empty()) return {};
  return db::retry_while_held([&]() -> std::expected<void, db::DbError> {
    auto conn = open_existing_spool(**perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return {};
    auto tx = Transaction::begin_immediate(**conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto mark = (*conn)->prepare(kMarkOne);
    if (!mark) return std::unexpected(std::move(mark.error()));
    for (const std::int64_t id : ids) {
      if (auto bound = mark->bind_int64(1, id); !bound) return bound;
      if (auto done = mark->step(); !done) return std::unexpected(std::move(done.error()));
      if (auto reset = mark->reset(); !reset) return reset;
    }
    return tx->commit();
  });
}

}  // namespace zol::spool
