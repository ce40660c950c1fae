// The owl's side of its spool: reading the rows that senders queued and
// marking them delivered. Creates nothing: an owl that was never written to
// has no messages, and its home stays as it was.
#include <optional>
#include <utility>
#include <zol/home.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/spool_db.hpp"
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

// The owl's perch when it exists; none when it does not. Ids are refused
// under enqueue's rules, and a perch that the disk names after another owl
// is never read.
std::expected<std::optional<fs::path>, Error> existing_perch(std::string_view owl_id) {
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return owl_id::existing_perch(*id, home::owlery_path());
}

std::expected<std::vector<Message>, Error> read_pending(db::Connection& conn, std::int64_t now) {
  auto stmt = conn.prepare(kPending);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(now); !bound) return std::unexpected(std::move(bound.error()));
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
std::expected<std::vector<Message>, Error> drain(std::string_view owl_id, Read read) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch) return std::vector<Message>{};
  const fs::path marker = layout::marker_in(**perch);
  // A marker that cannot be removed only wakes the owl once more.
  (void)platform::remove_file(marker);
  auto taken = db::retry_while_held([&]() -> std::expected<std::vector<Message>, Error> {
    auto conn = open_existing_spool(**perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return std::vector<Message>{};
    return read(**conn);
  });
  // Put back at best: a marker lost as well costs a wake-up, not a message.
  if (!taken) (void)platform::write_file_no_follow(marker, {});
  return taken;
}

}  // namespace

std::expected<std::vector<Message>, Error> pending_messages(std::string_view owl_id) {
  return drain(owl_id, [](db::Connection& conn) { return read_pending(conn, now_secs()); });
}

std::expected<std::vector<Message>, Error> take_messages(std::string_view owl_id) {
  return drain(owl_id, [](db::Connection& conn) -> std::expected<std::vector<Message>, Error> {
    auto tx = db::Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    const std::int64_t now = now_secs();
    auto messages = read_pending(conn, now);
    if (!messages) return messages;
    if (messages->empty()) return messages;  // the rollback ends a transaction that changed nothing
    auto mark = conn.prepare(kTakePending);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (auto bound = mark->bind(now); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = mark->step(); !done) return std::unexpected(std::move(done.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return messages;
  });
}

std::expected<void, Error> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch || ids.empty()) return {};
  return db::retry_while_held([&]() -> std::expected<void, Error> {
    auto conn = open_existing_spool(**perch);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return {};
    auto tx = db::Transaction::begin_immediate(**conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto mark = (*conn)->prepare(kMarkOne);
    if (!mark) return std::unexpected(std::move(mark.error()));
    for (const std::int64_t id : ids) {
      if (auto bound = mark->bind(id); !bound) return bound;
      if (auto done = mark->step(); !done) return std::unexpected(std::move(done.error()));
      if (auto reset = mark->reset(); !reset) return reset;
    }
    return tx->commit();
  });
}

}  // namespace zol::spool
