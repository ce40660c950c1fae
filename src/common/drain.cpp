// The owl's side of its spool: reading the rows that senders queued, and
// consuming them, by leases and acknowledgements or by a take. A consumed
// message leaves the spool. Creates nothing: an owl that was never written
// to has no messages, and its home stays as it was.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <zol/home.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
namespace {

// SQL texts joined at compile time, so that a rule written once is part of
// every statement that needs it.
template <std::size_t N>
struct Sql {
  std::array<char, N> text{};
  constexpr operator std::string_view() const { return {text.data(), N}; }
};
template <std::size_t... N>
consteval Sql<(N + ...) - sizeof...(N)> sql(const char (&... parts)[N]) {
  Sql<(N + ...) - sizeof...(N)> out;
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.text.begin() + at), at += N - 1), ...);
  return out;
}

// The one rule of a pending message (m, in messages): nobody consumed it
// (an older reader marks a row delivered = 1 instead of deleting it, and is
// honoured), nobody deferred it, and its time to live has not run out at
// ?1, now in seconds.
constexpr char kPendingRule[] =
    "m.delivered = 0 AND m.deferred = 0 AND NOT (m.ttl_seconds > 0 AND m.created_at + m.ttl_seconds <= ?1)";
// A pending message waits for a reader while no lease holds it at ?2, now
// in milliseconds, and it is not dead. With one `now` inside one write
// transaction, what is chosen and what is changed are the same rows.
constexpr char kWaiting[] = "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id WHERE ";
constexpr char kFreeRule[] = " AND coalesce(l.dead, 0) = 0 AND coalesce(l.until_ms, 0) <= ?2";

// Values that an outside writer stored with another type are given as their
// bytes rather than dropped.
constexpr char kMessageColumns[] =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER) ";
constexpr auto kPending = sql(kMessageColumns, "FROM messages AS m WHERE ", kPendingRule, " ORDER BY m.id");
constexpr auto kTakeable = sql(kMessageColumns, kWaiting, kPendingRule, kFreeRule, " ORDER BY m.id");
constexpr auto kCountWaiting = sql("SELECT count(*) ", kWaiting, kPendingRule, kFreeRule);

// A lease first looks at sizes only: octet_length of a bare column reads the
// row's header, not its overflow pages, so a message past the budget is
// never loaded just to learn that it does not fit.
constexpr auto kLeaseScan = sql("SELECT m.id, octet_length(m.from_id) + octet_length(m.body), coalesce(l.receipts, 0) ",
                                kWaiting, kPendingRule, kFreeRule, " ORDER BY m.id");
constexpr std::string_view kLoadOne =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) FROM messages WHERE id = ?1";
// A large body is read apart, straight from the file into the message.
constexpr std::string_view kLoadAllButBody =
    "SELECT id, CAST(from_id AS TEXT), CAST(created_at AS INTEGER) FROM messages WHERE id = ?1";
// Each lease raises the serial, so that the reader of an earlier one can
// tell it is no longer the message's.
constexpr std::string_view kLeaseOne =
    "INSERT INTO leases (id, until_ms, receipts, dead, holder, serial) VALUES (?1, ?2, 1, 0, ?3, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1, holder = excluded.holder, "
    "serial = serial + 1 RETURNING serial";
// The processes that hold leases still running, and the end of those of one
// that is gone.
constexpr std::string_view kHolders =
    "SELECT DISTINCT holder FROM leases WHERE holder <> 0 AND dead = 0 AND until_ms > ?1";
constexpr std::string_view kGiveBack =
    "UPDATE leases SET until_ms = 0, holder = 0 WHERE holder = ?1 AND dead = 0 AND until_ms > ?2";
constexpr std::string_view kKillOne =
    "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, 0, ?2, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = 0, dead = 1";
// A lease given back is no receipt: the count is the one from before it.
constexpr std::string_view kReleaseOne =
    "UPDATE leases SET until_ms = 0, receipts = max(receipts - 1, 0) WHERE id = ?1 AND dead = 0 AND until_ms > ?2";
// The row stays, with its serial, so that the leases after a revival go on
// from it and one from before never names a later one.
constexpr std::string_view kReviveOne =
    "UPDATE leases SET until_ms = 0, receipts = 0, dead = 0, holder = 0 WHERE id = ?1 AND dead <> 0";
constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE id = ?1";
constexpr std::string_view kDeleteLease = "DELETE FROM leases WHERE id = ?1";
// What a reader's lease is measured against: whether the message still
// waits, the serial of its latest lease, and whether a lease holds it now.
constexpr std::string_view kLeaseState =
    "SELECT m.delivered, coalesce(l.serial, 0), coalesce(l.dead, 0), coalesce(l.until_ms, 0) "
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id WHERE m.id = ?1";
constexpr std::string_view kDead =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER), l.receipts "
    "FROM leases AS l JOIN messages AS m ON m.id = l.id WHERE l.dead <> 0 AND m.delivered = 0 ORDER BY m.id";

// Leases longer than this are cut to it, so that the end stays a number.
constexpr std::int64_t kLongestLeaseMs = std::int64_t{100} * 366 * 24 * 3600 * 1000;
// Freed space below this is left to later inserts; above it the file is
// made smaller.
constexpr std::int64_t kShrinkBytes = std::int64_t{1} << 20;
// A spool made before incremental vacuum is rewritten (once, turning it on)
// only while what it still holds is at most this much, so that the rewrite
// holds the write lock for a short while only.
constexpr std::int64_t kRewriteMaxLiveBytes = std::int64_t{64} << 20;

// The owl's perch when it exists; none when it does not. Ids are refused
// under enqueue's rules, and a perch that the disk names after another owl
// is never read.
std::expected<std::optional<fs::path>, Error> existing_perch(std::string_view owl_id) {
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return owl_id::existing_perch(*id, home::owlery_path());
}

// The bound values: the time in seconds, and in milliseconds where the
// statement looks at leases.
struct Now {
  std::int64_t secs;
  std::int64_t ms;
  static Now read() {
    const std::int64_t ms = unix_now_ms();
    return {ms / 1000, ms};
  }
};

Message message_at(const db::Statement& stmt) {
  return Message{stmt.column_int64(0).value_or(0), stmt.column_text(1).value_or(std::string()),
                 stmt.column_text(2).value_or(std::string()), stmt.column_int64(3).value_or(0)};
}

// A message whose body is read once, from the file into the message; none
// when its body is not stored as text (or blob) in UTF-8, which the usual
// load converts.
std::expected<std::optional<Message>, Error> load_large(db::Connection& conn, std::int64_t id) {
  auto body = conn.read_in_place("messages", "body", id);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::nullopt;
  auto rest = conn.prepare(kLoadAllButBody);
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (auto bound = rest->bind(id); !bound) return std::unexpected(std::move(bound.error()));
  auto step = rest->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step != db::Step::Row) return std::nullopt;
  return Message{rest->column_int64(0).value_or(0), rest->column_text(1).value_or(std::string()), std::move(**body),
                 rest->column_int64(2).value_or(0)};
}

std::expected<std::vector<Message>, Error> read_messages(db::Connection& conn, std::string_view sql, Now now,
                                                         bool with_leases) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto bound = with_leases ? stmt->bind(now.secs, now.ms) : stmt->bind(now.secs);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::vector<Message> messages;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == db::Step::Done) return messages;
    messages.push_back(message_at(*stmt));
  }
}

// Runs one statement with the values given, to its end.
template <typename... Values>
std::expected<void, Error> run(db::Statement& stmt, const Values&... values) {
  if (auto bound = stmt.bind(values...); !bound) return bound;
  if (auto done = stmt.step(); !done) return std::unexpected(std::move(done.error()));
  return stmt.reset();
}

// Runs one statement with the values given, to its end; the integer its
// first row answers (0 without a row).
template <typename... Values>
std::expected<std::int64_t, Error> run_for_int(db::Statement& stmt, const Values&... values) {
  if (auto bound = stmt.bind(values...); !bound) return std::unexpected(std::move(bound.error()));
  auto step = stmt.step();
  if (!step) return std::unexpected(std::move(step.error()));
  const std::int64_t value = *step == db::Step::Row ? stmt.column_int64(0).value_or(0) : 0;
  if (auto reset = stmt.reset(); !reset) return std::unexpected(std::move(reset.error()));
  return value;
}

// One integer a PRAGMA or a query answers; 0 without a row.
std::expected<std::int64_t, Error> read_int(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == db::Step::Row ? stmt->column_int64(0).value_or(0) : 0;
}

// What a public call was doing, for its failures in the spool (a refused id
// says what it refused already): "lease messages for OWL".
std::string doing(std::string_view what, std::string_view owl_id) {
  return std::string(what) + " for " + std::string(owl_id);
}

// Runs `unit` on the owl's open spool, when it has one, inside the retry of
// a held file; `none` for an owl without a perch or spool. Creates nothing.
// Its failures read "what for OWL: ...".
template <typename T, typename Unit>
std::expected<T, Error> with_spool(std::string_view owl_id, std::string_view what, Access access, T none, Unit unit) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch) return none;
  auto done = db::retry_while_held([&]() -> std::expected<T, Error> {
    auto conn = open_existing_spool(**perch, access);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (!*conn) return none;
    return unit(**conn, **perch);
  });
  if (!done) return std::unexpected(std::move(done.error()).within(doing(what, owl_id)));
  return done;
}

// with_spool for a read that hands messages out. Removes the marker first,
// so that a message committed after the read leaves a new one. When the
// read fails, the rows it would have given are still there: the marker is
// put back so that the wake-up is not lost with them.
template <typename Read>
std::expected<std::vector<Message>, Error> drain(std::string_view owl_id, std::string_view what, Access access,
                                                 Read read) {
  auto perch = existing_perch(owl_id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch) return std::vector<Message>{};
  const fs::path marker = layout::marker_in(**perch);
  // A marker that cannot be removed only wakes the owl once more.
  (void)platform::remove_file(marker);
  auto taken = with_spool<std::vector<Message>>(owl_id, what, access, {},
                                                [&](db::Connection& conn, const fs::path&) { return read(conn); });
  // Put back at best: a marker lost as well costs a wake-up, not a message.
  if (!taken) (void)platform::write_file_no_follow(marker, {});
  return taken;
}

// Refuses an id that enqueue refuses, where nothing else is to be done.
std::expected<void, Error> refused(std::string_view owl_id) {
  if (auto perch = existing_perch(owl_id); !perch) return std::unexpected(std::move(perch.error()));
  return {};
}

std::expected<std::vector<Message>, Error> nothing_for(std::string_view owl_id) {
  if (auto checked = refused(owl_id); !checked) return std::unexpected(std::move(checked.error()));
  return std::vector<Message>{};
}

std::expected<void, Error> to_void(std::expected<std::monostate, Error> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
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

// The file's pages as the acknowledgement left them.
struct Space {
  std::int64_t pages = 0;
  std::int64_t free_pages = 0;
  std::int64_t page_size = 0;
  std::int64_t auto_vacuum = 0;  // 0 none, 1 full, 2 incremental
};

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

// Gives the free pages back to the file system, never waiting for a lock:
// when a sender holds it, the pages stay free for later inserts, and the
// next acknowledgement tries again. A spool made with incremental vacuum
// drops them at once. An older one is rewritten, with incremental vacuum
// turned on from then, only when most of it is free and what is left is
// small (the rewrite copies all of it under the write lock). Then the WAL,
// which may hold a large message's pages when other connections kept it
// from being removed, is folded in and cut to nothing, as far as readers
// let it be without waiting for them.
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

// Consumed: a message and its lease leave the spool, inside the caller's
// write transaction.
struct Removal {
  db::Statement message;
  db::Statement lease;
  static std::expected<Removal, Error> prepare(db::Connection& conn) {
    auto message = conn.prepare(kDeleteMessage);
    if (!message) return std::unexpected(std::move(message.error()));
    auto lease = conn.prepare(kDeleteLease);
    if (!lease) return std::unexpected(std::move(lease.error()));
    return Removal{std::move(*message), std::move(*lease)};
  }
  std::expected<void, Error> remove(std::int64_t id) {
    if (auto done = run(message, id); !done) return done;
    return run(lease, id);
  }
};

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

std::expected<std::vector<Message>, Error> pending_messages(std::string_view owl_id) {
  return drain(owl_id, "read messages", Access::Look,
               [](db::Connection& conn) { return read_messages(conn, kPending, Now::read(), false); });
}

// A lease and its acknowledgement in one transaction: what it hands out
// leaves the spool, as acknowledged messages do.
std::expected<std::vector<Message>, Error> take_messages(std::string_view owl_id) {
  return drain(owl_id, "take messages", Access::Write,
               [](db::Connection& conn) -> std::expected<std::vector<Message>, Error> {
                 auto tx = db::Transaction::begin_immediate(conn);
                 if (!tx) return std::unexpected(std::move(tx.error()));
                 auto messages = read_messages(conn, kTakeable, Now::read(), true);
                 if (!messages) return messages;
                 if (messages->empty()) return messages;  // the rollback ends a transaction that changed nothing
                 auto removal = Removal::prepare(conn);
                 if (!removal) return std::unexpected(std::move(removal.error()));
                 for (const auto& m : *messages) {
                   if (auto done = removal->remove(m.id); !done) return std::unexpected(std::move(done.error()));
                 }
                 auto space = read_space(conn);
                 if (!space) return std::unexpected(std::move(space.error()));
                 if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
                 give_back_space(conn, *space);
                 return messages;
               });
}

std::expected<void, Error> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids) {
  return acknowledge(owl_id, ids, "mark messages delivered");
}

std::expected<std::vector<Message>, Error> lease_messages(std::string_view owl_id, std::chrono::seconds lease,
                                                          std::size_t max_count, std::size_t max_bytes) {
  return lease_held(owl_id, lease, max_count, max_bytes, 0);
}

std::expected<std::vector<Message>, Error> lease_held(std::string_view owl_id, std::chrono::seconds lease,
                                                      std::size_t max_count, std::size_t max_bytes,
                                                      std::uint32_t holder) {
  // Nothing is handed out, so the marker stays as it is.
  if (max_count == 0) return nothing_for(owl_id);
  const std::int64_t lease_ms =
      lease <= std::chrono::seconds::zero()
          ? 0
          : (lease >= std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(kLongestLeaseMs))
                 ? kLongestLeaseMs
                 : std::chrono::duration_cast<std::chrono::milliseconds>(lease).count());
  bool more = false;
  auto leased = drain(
      owl_id, "lease messages", Access::Write, [&](db::Connection& conn) -> std::expected<std::vector<Message>, Error> {
        more = false;
        auto tx = db::Transaction::begin_immediate(conn);
        if (!tx) return std::unexpected(std::move(tx.error()));
        const Now now = Now::read();
        auto scan = conn.prepare(kLeaseScan);
        if (!scan) return std::unexpected(std::move(scan.error()));
        if (auto bound = scan->bind(now.secs, now.ms); !bound) return std::unexpected(std::move(bound.error()));
        auto kill = conn.prepare(kKillOne);
        if (!kill) return std::unexpected(std::move(kill.error()));
        // Ids and sizes only, so that what is held stays within the budget
        // whatever the rows hold.
        struct Chosen {
          std::int64_t id;
          std::size_t size;
        };
        std::vector<Chosen> chosen;
        std::size_t bytes = 0;
        bool killed = false;
        for (;;) {
          auto step = scan->step();
          if (!step) return std::unexpected(step.error());
          if (*step == db::Step::Done) break;
          const std::int64_t id = scan->column_int64(0).value_or(0);
          const auto size = static_cast<std::size_t>(std::max<std::int64_t>(scan->column_int64(1).value_or(0), 0));
          const std::int64_t receipts = scan->column_int64(2).value_or(0);
          if (receipts >= static_cast<std::int64_t>(MAX_RECEIPTS)) {
            // Rows before this one are behind the scan, so its change is never met again.
            if (auto done = run(*kill, id, receipts); !done) return std::unexpected(std::move(done.error()));
            killed = true;
            continue;
          }
          if (chosen.size() == max_count || (!chosen.empty() && (bytes > max_bytes || size > max_bytes - bytes))) {
            more = true;
            break;
          }
          chosen.push_back({id, size});
          bytes += size;
        }
        if (auto reset = scan->reset(); !reset) return std::unexpected(std::move(reset.error()));
        if (chosen.empty() && !killed) return std::vector<Message>{};  // rolled back: nothing changed
        auto load = conn.prepare(kLoadOne);
        if (!load) return std::unexpected(std::move(load.error()));
        auto mark = conn.prepare(kLeaseOne);
        if (!mark) return std::unexpected(std::move(mark.error()));
        const db::SmallCache cache(conn,
                                   std::ranges::any_of(chosen, [](const Chosen& c) { return c.size >= LARGE_BODY; }));
        std::vector<Message> messages;
        messages.reserve(chosen.size());
        for (const auto [id, size] : chosen) {
          std::expected<std::optional<Message>, Error> large = std::nullopt;
          if (size >= LARGE_BODY) large = load_large(conn, id);
          if (!large) return std::unexpected(std::move(large.error()));
          if (*large) {
            messages.push_back(std::move(**large));
          } else {
            if (auto bound = load->bind(id); !bound) return std::unexpected(std::move(bound.error()));
            auto step = load->step();
            if (!step) return std::unexpected(step.error());
            if (*step == db::Step::Row) messages.push_back(message_at(*load));
            if (auto reset = load->reset(); !reset) return std::unexpected(std::move(reset.error()));
          }
          auto serial = run_for_int(*mark, id, now.ms + lease_ms, holder);
          if (!serial) return std::unexpected(std::move(serial.error()));
          if (!messages.empty() && messages.back().id == id) messages.back().lease = lease_text({id, *serial});
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
        return messages;
      });
  // What the budget left behind still waits, and says so.
  if (leased && more) {
    if (auto p = existing_perch(owl_id); p && *p) (void)platform::write_file_no_follow(layout::marker_in(**p), {});
  }
  return leased;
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

std::expected<std::vector<DeadLetter>, Error> dead_letters(std::string_view owl_id) {
  return with_spool<std::vector<DeadLetter>>(
      owl_id, "list dead letters", Access::Look, {},
      [](db::Connection& conn, const fs::path&) -> std::expected<std::vector<DeadLetter>, Error> {
        auto stmt = conn.prepare(kDead);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        std::vector<DeadLetter> dead;
        for (;;) {
          auto step = stmt->step();
          if (!step) return std::unexpected(step.error());
          if (*step == db::Step::Done) return dead;
          dead.push_back(DeadLetter{message_at(*stmt), static_cast<std::uint32_t>(std::max<std::int64_t>(
                                                           stmt->column_int64(4).value_or(0), 0))});
        }
      });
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

std::expected<std::size_t, Error> count_waiting(std::string_view owl_id) {
  return with_spool<std::size_t>(
      owl_id, "count messages waiting", Access::Look, 0,
      [](db::Connection& conn, const fs::path&) -> std::expected<std::size_t, Error> {
        const Now now = Now::read();
        auto stmt = conn.prepare(kCountWaiting);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto bound = stmt->bind(now.secs, now.ms); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
        auto step = stmt->step();
        if (!step) return std::unexpected(step.error());
        return static_cast<std::size_t>(std::max<std::int64_t>(stmt->column_int64(0).value_or(0), 0));
      });
}

}  // namespace zol::spool
