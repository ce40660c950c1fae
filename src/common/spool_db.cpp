#include "common/spool_db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <zol/stop.hpp>

#include "common/layout.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertId = "INSERT INTO message_ids (id, message_id) VALUES (?1, ?2)";
constexpr std::string_view kInsertDead = "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, 0, ?2, 1)";
// A message id the spool knows: its row waits (or was consumed by a reader
// that keeps no receipts), or its receipt is younger than ?2, the oldest
// time a kept receipt has.
constexpr std::string_view kKnownId =
    "SELECT 1 FROM message_ids WHERE message_id = ?1 UNION ALL "
    "SELECT 1 FROM receipts WHERE message_id = ?1 AND at_ms >= ?2 LIMIT 1";

std::atomic<std::int64_t> retention_override_ms{-1};

// The message id under which the row that was just inserted is kept.
std::expected<void, Error> keep_id(db::Connection& conn, db::Statement& insert, std::string_view message_id) {
  if (auto bound = insert.bind(conn.last_insert_rowid(), message_id); !bound) return bound;
  if (auto done = insert.step(); !done) return std::unexpected(std::move(done.error()));
  return insert.reset();
}

}  // namespace

std::chrono::milliseconds receipt_retention() noexcept {
  const std::int64_t ms = retention_override_ms.load(std::memory_order_relaxed);
  return ms < 0 ? RECEIPT_RETENTION : std::chrono::milliseconds(ms);
}

void set_receipt_retention(std::chrono::milliseconds retention) noexcept {
  retention_override_ms.store(retention.count() < 0 ? -1 : retention.count(), std::memory_order_relaxed);
}

std::expected<bool, Error> knows_message_id(db::Connection& conn, std::string_view message_id) {
  auto stmt = conn.prepare(kKnownId);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(message_id, oldest_kept_receipt_ms()); !bound)
    return std::unexpected(std::move(bound.error()));
  auto step = stmt->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return *step == db::Step::Row;
}

std::int64_t oldest_kept_receipt_ms() { return unix_now_ms() - receipt_retention().count(); }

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

std::expected<void, Error> insert_message(const fs::path& perch, Outgoing message, Arrival arrival) {
  // A fresh id is nobody's yet: only one a caller gave is looked up.
  const bool given = !message.message_id.empty();
  const std::string made = given ? std::string() : new_message_id();
  const std::string_view message_id = given ? message.message_id : std::string_view(made);
  bool stored = false;
  // Nothing is committed before the commit, so a held file (Windows) can
  // send the whole unit back to the open.
  auto inserted = db::retry_while_held([&]() -> std::expected<void, Error> {
    auto conn = open_spool(perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    const db::SmallCache cache(*conn, message.body.size() >= LARGE_BODY);
    auto tx = db::Transaction::begin_immediate(*conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (given) {
      auto known = knows_message_id(*conn, message_id);
      if (!known) return std::unexpected(std::move(known.error()));
      if (*known) return {};  // rolled back: stored already
    }
    auto stmt = conn->prepare(kInsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The body is read where it lies: the statement ends before the call.
    if (auto bound = stmt->bind(message.from_id, db::Borrowed{message.body}, now, 0); !bound) return bound;
    if (auto done = stmt->step(); !done) return std::unexpected(std::move(done.error()));
    const std::int64_t row = conn->last_insert_rowid();
    auto id = conn->prepare(kInsertId);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto kept = keep_id(*conn, *id, message_id); !kept) return kept;
    if (arrival == Arrival::Dead) {
      auto dead = conn->prepare(kInsertDead);
      if (!dead) return std::unexpected(std::move(dead.error()));
      if (auto bound = dead->bind(row, static_cast<std::int64_t>(MAX_RECEIPTS)); !bound) return bound;
      if (auto done = dead->step(); !done) return std::unexpected(std::move(done.error()));
    }
    if (auto committed = tx->commit(); !committed) return committed;
    stored = true;
    return {};
  });
  if (!inserted) return inserted;
  // Only after the commit, so that a reader who sees the marker finds the
  // row; a message stored before woke its reader then.
  if (stored && arrival == Arrival::Waiting) touch_has_messages(perch);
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
                                           std::int64_t until_ms, std::uint32_t holder, ReaderKind reader) {
  if (messages.empty()) return {};
  for (const auto& m : messages) {
    if (m.message_id.empty()) continue;
    if (auto checked = check_message_id(m.message_id); !checked) return checked;
  }
  const db::SmallCache cache(
      conn, std::ranges::any_of(messages, [](const Message& m) { return m.body.size() >= LARGE_BODY; }));
  auto transaction = db::Transaction::begin_immediate(conn);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  auto insert = conn.prepare(kInsert);
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto insert_id = conn.prepare(kInsertId);
  if (!insert_id) return std::unexpected(std::move(insert_id.error()));
  auto known = conn.prepare(kKnownId);
  if (!known) return std::unexpected(std::move(known.error()));
  const std::int64_t oldest_receipt = oldest_kept_receipt_ms();
  // A new message's first lease: no lease of its id came before.
  auto lease = conn.prepare(
      "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead, holder, serial, reader) "
      "VALUES (?1, ?2, 1, 0, ?3, 1, ?4)");
  if (!lease) return std::unexpected(std::move(lease.error()));
  std::size_t at = 0;
  for (auto& m : messages) {
    // The first `leased` places are leased, whether or not each is stored now.
    const bool lease_it = at++ < leased;
    m.lease.clear();
    if (!m.message_id.empty()) {
      if (auto bound = known->bind(m.message_id, oldest_receipt); !bound)
        return std::unexpected(std::move(bound.error()));
      auto step = known->step();
      if (!step) return std::unexpected(std::move(step.error()));
      if (auto again = known->reset(); !again) return std::unexpected(std::move(again.error()));
      if (*step == db::Step::Row) {
        m.id = 0;
        m.created_at = 0;
        continue;
      }
    }
    // The messages outlive the statement, so their bodies are not copied.
    if (auto bound = insert->bind(m.from_id, db::Borrowed{m.body}, now, 0); !bound)
      return std::unexpected(std::move(bound.error()));
    if (auto done = insert->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto again = insert->reset(); !again) return std::unexpected(std::move(again.error()));
    m.id = conn.last_insert_rowid();
    m.created_at = now;
    if (!m.message_id.empty()) {
      if (auto kept = keep_id(conn, *insert_id, m.message_id); !kept) return kept;
    }
    if (!lease_it) continue;
    m.lease = lease_text({m.id, 1});
    if (auto bound = lease->bind(m.id, until_ms, holder, reader_kind_name(reader)); !bound)
      return std::unexpected(std::move(bound.error()));
    if (auto done = lease->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto again = lease->reset(); !again) return std::unexpected(std::move(again.error()));
  }
  return transaction->commit();
}

std::string_view reader_kind_name(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::Listen:
      return "listen";
    case ReaderKind::Inbox:
      return "inbox";
    case ReaderKind::Mcp:
      return "mcp";
    case ReaderKind::Hook:
      return "hook";
    case ReaderKind::Relay:
      return "relay";
    case ReaderKind::Other:
      break;
  }
  return "other";
}

}  // namespace zol::spool
