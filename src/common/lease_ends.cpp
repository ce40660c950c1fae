// The owl's side of its spool, finishing: acknowledgements, which remove
// what was consumed and give its space back, releases, revivals, and the
// leases of readers that are gone. Creates nothing.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "common/spool_db.hpp"
#include "common/spool_reader.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
using namespace reader;
namespace {

// The processes that hold leases still running, and the end of those of one
// that is gone.
constexpr std::string_view kHolders =
    "SELECT DISTINCT holder FROM leases WHERE holder <> 0 AND dead = 0 AND until_ms > ?1";
constexpr std::string_view kGiveBack =
    "UPDATE leases SET until_ms = 0, holder = 0 WHERE holder = ?1 AND dead = 0 AND until_ms > ?2";
// A lease given back is no receipt: the count is the one from before it.
constexpr std::string_view kReleaseOne =
    "UPDATE leases SET until_ms = 0, receipts = max(receipts - 1, 0) WHERE id = ?1 AND dead = 0 AND until_ms > ?2";
// The row stays, with its serial, so that the leases after a revival go on
// from it and one from before never names a later one.
constexpr std::string_view kReviveOne =
    "UPDATE leases SET until_ms = 0, receipts = 0, dead = 0, holder = 0 WHERE id = ?1 AND dead <> 0";
constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view kDeleteLease = "DELETE FROM leases WHERE id = ?1";
// A message that had an id leaves its receipt: read (ReceiptState::Read) at
// ?2 by the reader of its lease, when ?3 says one held it. One that is read
// again after its receipt ran out (stored again since) gets a new one.
constexpr std::string_view kWriteReceipt =
    "INSERT OR REPLACE INTO receipts (message_id, state, at_ms, reader) "
    "SELECT mi.message_id, 3, ?2, CASE WHEN ?3 THEN coalesce(l.reader, '') ELSE '' END "
    "FROM message_ids AS mi LEFT JOIN leases AS l ON l.id = mi.id WHERE mi.id = ?1";
constexpr std::string_view kDeleteId = "DELETE FROM message_ids WHERE id = ?1";
constexpr std::string_view kPruneReceipts = "DELETE FROM receipts WHERE at_ms < ?1";
// What a reader's lease is measured against: whether the message still
// waits, the serial of its latest lease, and whether a lease holds it now.
constexpr std::string_view kLeaseState =
    "SELECT m.delivered, coalesce(l.serial, 0), coalesce(l.dead, 0), coalesce(l.until_ms, 0) "
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id WHERE m.id = ?1";
// Freed space below this is left to later inserts; above it the file is
// made smaller.
constexpr std::int64_t kShrinkBytes = std::int64_t{1} << 20;
// A spool made before incremental vacuum is rewritten (once, turning it on)
// only while what it still holds is at most this much, so that the rewrite
// holds the write lock for a short while only.
constexpr std::int64_t kRewriteMaxLiveBytes = std::int64_t{64} << 20;

// One integer a PRAGMA or a query answers; 0 without a row.
std::expected<std::int64_t, Error> read_int(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == db::Step::Row ? stmt->column_int64(0).value_or(0) : 0;
}

// Runs `sql` with each id in one write transaction; the rows it changed in
// all.
std::expected<std::int64_t, Error> change_leases(db::Connection& conn, std::string_view sql,
                                                 std::span<const std::int64_t> ids, bool with_now) {
  auto tx = db::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::int64_t now_ms = unix_now_ms();
  std::int64_t changed = 0;
  for (const std::int64_t id : ids) {
    auto done = with_now ? run(*stmt, id, now_ms) : run(*stmt, id);
    if (!done) return std::unexpected(std::move(done.error()));
    changed += conn.changes();
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return changed;
}

}  // namespace

namespace reader {

std::expected<Space, Error> read_space(db::Connection& conn) {
  Space s;
  for (auto [field, sql] :
       {std::pair{&s.pages, "PRAGMA page_count"}, std::pair{&s.free_pages, "PRAGMA freelist_count"},
        std::pair{&s.page_size, "PRAGMA page_size"}, std::pair{&s.auto_vacuum, "PRAGMA auto_vacuum"}}) {
    auto value = read_int(conn, sql);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = *value;
  }
  return s;
}

void give_back_space(db::Connection& conn, const Space& s) {
  if (s.free_pages == 0) return;
  const std::int64_t free_bytes = s.free_pages * s.page_size;
  if (s.auto_vacuum == 2) {
    if (auto vacuumed = conn.exec_without_waiting("PRAGMA incremental_vacuum"); !vacuumed || !*vacuumed) return;
  } else if (s.auto_vacuum == 0) {
    const std::int64_t live_bytes = (s.pages - s.free_pages) * s.page_size;
    if (free_bytes < kShrinkBytes || s.free_pages * 2 <= s.pages || live_bytes > kRewriteMaxLiveBytes) return;
    if (auto set = conn.exec("PRAGMA auto_vacuum=INCREMENTAL"); !set) return;
    if (auto vacuumed = conn.exec_without_waiting("VACUUM"); !vacuumed || !*vacuumed) return;
  }
  if (free_bytes >= kShrinkBytes) (void)conn.exec_without_waiting("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::expected<Removal, Error> Removal::prepare(db::Connection& conn, Receipts receipts) {
  // The receipts' time and their retention are read once for the whole
  // transaction.
  const std::int64_t now_ms = unix_now_ms();
  auto prune = conn.prepare(kPruneReceipts);
  if (!prune) return std::unexpected(std::move(prune.error()));
  if (auto pruned = run(*prune, oldest_kept_receipt_ms()); !pruned) return std::unexpected(std::move(pruned.error()));
  auto receipt = conn.prepare(kWriteReceipt);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  auto message_id = conn.prepare(kDeleteId);
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  auto message = conn.prepare(kDeleteMessage);
  if (!message) return std::unexpected(std::move(message.error()));
  auto lease = conn.prepare(kDeleteLease);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return Removal{std::move(*receipt),
                 std::move(*message_id),
                 std::move(*message),
                 std::move(*lease),
                 now_ms,
                 receipts == Receipts::FromLease};
}

std::expected<void, Error> Removal::remove(std::int64_t id) {
  if (auto done = run(receipt, id, now_ms, by_lease ? 1 : 0); !done) return done;
  if (auto done = run(message_id, id); !done) return done;
  if (auto done = run(message, id); !done) return done;
  return run(lease, id);
}

}  // namespace reader

namespace {

// Removes these messages in one write transaction, then gives back their
// space; housekeeping that a later acknowledgement or insert makes up for.
std::expected<void, Error> remove_all(db::Connection& conn, std::span<const std::int64_t> ids) {
  auto tx = db::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto removal = Removal::prepare(conn);
  if (!removal) return std::unexpected(std::move(removal.error()));
  for (const std::int64_t id : ids) {
    if (auto done = removal->remove(id); !done) return done;
  }
  auto space = read_space(conn);
  if (!space) return std::unexpected(std::move(space.error()));
  if (auto committed = tx->commit(); !committed) return committed;
  give_back_space(conn, *space);
  return {};
}

// ack_messages under another name.
std::expected<void, Error> acknowledge(std::string_view owl_id, std::span<const std::int64_t> ids,
                                       std::string_view what) {
  if (ids.empty()) return refused(owl_id);
  return to_void(
      with_spool<std::monostate>(owl_id, what, Access::Write, {},
                                 [&](db::Connection& conn, const fs::path&) -> std::expected<std::monostate, Error> {
                                   if (auto removed = remove_all(conn, ids); !removed)
                                     return std::unexpected(std::move(removed.error()));
                                   return std::monostate{};
                                 }));
}

enum class Finish { Acknowledge, Release };

// ack_leases and release_leases: each lease is measured against the
// message's latest one inside the same write transaction that applies it.
std::expected<std::vector<StaleLease>, Error> finish_leases(std::string_view owl_id, std::span<const std::string> texts,
                                                            Finish how) {
  std::vector<LeaseName> names;
  names.reserve(texts.size());
  for (const auto& text : texts) {
    const auto name = parse_lease(text);
    if (!name) return std::unexpected(Error::refused("not a lease (ID:N) nor a message id (ID): '" + text + "'"));
    names.push_back(*name);
  }
  if (auto checked = refused(owl_id); !checked) return std::unexpected(std::move(checked.error()));
  // Without a spool no message waits, and no lease is anyone's.
  std::vector<StaleLease> none;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].serial != 0) none.push_back({texts[i], StaleLease::Why::Gone});
  }
  if (names.empty()) return none;
  return with_spool<std::vector<StaleLease>>(
      owl_id, how == Finish::Acknowledge ? "acknowledge messages" : "release messages", Access::Write, none,
      [&](db::Connection& conn, const fs::path& perch) -> std::expected<std::vector<StaleLease>, Error> {
        auto tx = db::Transaction::begin_immediate(conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        auto state = conn.prepare(kLeaseState);
        if (!state) return std::unexpected(std::move(state.error()));
        auto removal = Removal::prepare(conn);
        if (!removal) return std::unexpected(std::move(removal.error()));
        auto release = conn.prepare(kReleaseOne);
        if (!release) return std::unexpected(std::move(release.error()));
        const std::int64_t now_ms = unix_now_ms();
        std::vector<StaleLease> stale;
        std::int64_t released = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
          const LeaseName name = names[i];
          if (auto bound = state->bind(name.id); !bound) return std::unexpected(std::move(bound.error()));
          auto step = state->step();
          if (!step) return std::unexpected(std::move(step.error()));
          const bool found = *step == db::Step::Row;
          const bool delivered = found && state->column_int64(0).value_or(0) != 0;
          const std::int64_t latest = found ? state->column_int64(1).value_or(0) : 0;
          const bool held_now =
              found && state->column_int64(2).value_or(0) == 0 && state->column_int64(3).value_or(0) > now_ms;
          if (auto reset = state->reset(); !reset) return std::unexpected(std::move(reset.error()));
          std::optional<StaleLease::Why> why;
          if (name.serial == 0) {
            if (!found) continue;  // a plain id without a message is passed over
            if (held_now) why = StaleLease::Why::HeldNow;
          } else if (!found || delivered) {
            why = StaleLease::Why::Gone;
          } else if (latest != name.serial) {
            why = held_now ? StaleLease::Why::HeldByAnother : StaleLease::Why::LeasedSince;
          }
          if (why) {
            stale.push_back({texts[i], *why});
            continue;
          }
          if (how == Finish::Acknowledge) {
            if (auto removed = removal->remove(name.id); !removed) return std::unexpected(std::move(removed.error()));
          } else {
            if (auto ended = run(*release, name.id, now_ms); !ended) return std::unexpected(std::move(ended.error()));
            released += conn.changes();
          }
        }
        std::optional<Space> space;
        if (how == Finish::Acknowledge) {
          auto read = read_space(conn);
          if (!read) return std::unexpected(std::move(read.error()));
          space = *read;
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
        // As ack_messages: the space is housekeeping, the release a wake-up.
        if (space) give_back_space(conn, *space);
        if (released > 0) touch_has_messages(perch);
        return stale;
      });
}

}  // namespace

std::expected<void, Error> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids) {
  return acknowledge(owl_id, ids, "mark messages delivered");
}

std::expected<std::size_t, Error> give_back_orphaned_leases(std::string_view owl_id) {
  return with_spool<std::size_t>(
      owl_id, "give back orphaned leases", Access::Write, 0,
      [](db::Connection& conn, const fs::path& perch) -> std::expected<std::size_t, Error> {
        auto tx = db::Transaction::begin_immediate(conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        const std::int64_t now_ms = unix_now_ms();
        auto holders = conn.prepare(kHolders);
        if (!holders) return std::unexpected(std::move(holders.error()));
        if (auto bound = holders->bind(now_ms); !bound) return std::unexpected(std::move(bound.error()));
        std::vector<std::int64_t> gone;
        for (;;) {
          auto step = holders->step();
          if (!step) return std::unexpected(step.error());
          if (*step == db::Step::Done) break;
          const std::int64_t pid = holders->column_int64(0).value_or(0);
          // A number no process id can be is nobody's: given back too.
          if (pid <= 0 || pid > std::int64_t{UINT32_MAX} || !platform::process_alive(static_cast<std::uint32_t>(pid))) {
            gone.push_back(pid);
          }
        }
        if (auto reset = holders->reset(); !reset) return std::unexpected(std::move(reset.error()));
        if (gone.empty()) return 0;  // rolled back: nothing changed
        auto give_back = conn.prepare(kGiveBack);
        if (!give_back) return std::unexpected(std::move(give_back.error()));
        std::size_t ended = 0;
        for (const std::int64_t pid : gone) {
          if (auto done = run(*give_back, pid, now_ms); !done) return std::unexpected(std::move(done.error()));
          ended += static_cast<std::size_t>(conn.changes());
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
        // Waiting again: a reader that wakes for the marker must see them.
        if (ended > 0) touch_has_messages(perch);
        return ended;
      });
}

std::expected<void, Error> ack_messages(std::string_view owl_id, std::span<const std::int64_t> ids) {
  return acknowledge(owl_id, ids, "acknowledge messages");
}

std::expected<void, Error> release_messages(std::string_view owl_id, std::span<const std::int64_t> ids) {
  if (ids.empty()) return refused(owl_id);
  return to_void(with_spool<std::monostate>(
      owl_id, "release messages", Access::Write, {},
      [&](db::Connection& conn, const fs::path& perch) -> std::expected<std::monostate, Error> {
        auto changed = change_leases(conn, kReleaseOne, ids, true);
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Waiting again: an owl that wakes for the marker must see them.
        if (*changed > 0) touch_has_messages(perch);
        return std::monostate{};
      }));
}

std::string lease_text(LeaseName lease) { return std::to_string(lease.id) + ":" + std::to_string(lease.serial); }

std::optional<LeaseName> parse_lease(std::string_view text) {
  const auto whole = [](std::string_view digits) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value < 1) return std::nullopt;
    return value;
  };
  const auto colon = text.find(':');
  const auto id = whole(text.substr(0, colon));
  if (!id) return std::nullopt;
  if (colon == std::string_view::npos) return LeaseName{*id, 0};
  const auto serial = whole(text.substr(colon + 1));
  if (!serial) return std::nullopt;
  return LeaseName{*id, *serial};
}

std::expected<std::vector<StaleLease>, Error> ack_leases(std::string_view owl_id, std::span<const std::string> leases) {
  return finish_leases(owl_id, leases, Finish::Acknowledge);
}

std::expected<std::vector<StaleLease>, Error> release_leases(std::string_view owl_id,
                                                             std::span<const std::string> leases) {
  return finish_leases(owl_id, leases, Finish::Release);
}

std::expected<void, Error> revive_messages(std::string_view owl_id, std::span<const std::int64_t> ids) {
  if (ids.empty()) return refused(owl_id);
  return to_void(with_spool<std::monostate>(
      owl_id, "revive messages", Access::Write, {},
      [&](db::Connection& conn, const fs::path& perch) -> std::expected<std::monostate, Error> {
        auto changed = change_leases(conn, kReviveOne, ids, false);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (*changed > 0) touch_has_messages(perch);
        return std::monostate{};
      }));
}

}  // namespace zol::spool
