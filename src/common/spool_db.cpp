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

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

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
