// The owl's side of its spool, reading: the rows that senders queued,
// looked at, taken, leased, counted and listed. Creates nothing: an owl that
// was never written to has no messages, and its home stays as it was.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/receipts.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/spool_db.hpp"
#include "common/spool_reader.hpp"
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace zol::spool {
using namespace reader;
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
// The same, with each row's message id, which rows from older senders lack.
constexpr char kWaitingWithIds[] =
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id LEFT JOIN message_ids AS mi ON mi.id = m.id WHERE ";
constexpr char kWithIds[] = "LEFT JOIN message_ids AS mi ON mi.id = m.id ";
constexpr char kFreeRule[] = " AND coalesce(l.dead, 0) = 0 AND coalesce(l.until_ms, 0) <= ?2";

// Values that an outside writer stored with another type are given as their
// bytes rather than dropped.
constexpr char kMessageColumns[] =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER), mi.message_id ";
constexpr auto kPending =
    sql(kMessageColumns, "FROM messages AS m ", kWithIds, "WHERE ", kPendingRule, " ORDER BY m.id");
constexpr auto kTakeable = sql(kMessageColumns, kWaitingWithIds, kPendingRule, kFreeRule, " ORDER BY m.id");
constexpr auto kCountWaiting = sql("SELECT count(*) ", kWaiting, kPendingRule, kFreeRule);

// A lease first looks at sizes only: octet_length of a bare column reads the
// row's header, not its overflow pages, so a message past the budget is
// never loaded just to learn that it does not fit.
constexpr auto kLeaseScan = sql("SELECT m.id, octet_length(m.from_id) + octet_length(m.body), coalesce(l.receipts, 0) ",
                                kWaiting, kPendingRule, kFreeRule, " ORDER BY m.id");
constexpr auto kLoadOne = sql(kMessageColumns, "FROM messages AS m ", kWithIds, "WHERE m.id = ?1");
// A large body is read apart, straight from the file into the message: the
// same columns, with none in the body's place, for the same row reader.
constexpr auto kLoadAllButBody =
    sql("SELECT m.id, CAST(m.from_id AS TEXT), NULL, CAST(m.created_at AS INTEGER), mi.message_id FROM messages AS m ",
        kWithIds, "WHERE m.id = ?1");
// Each lease raises the serial, so that the reader of an earlier one can
// tell it is no longer the message's.
constexpr std::string_view kLeaseOne =
    "INSERT INTO leases (id, until_ms, receipts, dead, holder, serial, reader) VALUES (?1, ?2, 1, 0, ?3, 1, ?4) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1, holder = excluded.holder, "
    "serial = serial + 1, reader = excluded.reader RETURNING serial";
constexpr std::string_view kKillOne =
    "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, 0, ?2, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = 0, dead = 1";
constexpr auto kDead = sql(kMessageColumns, ", l.receipts FROM leases AS l JOIN messages AS m ON m.id = l.id ",
                           kWithIds, "WHERE l.dead <> 0 AND m.delivered = 0 ORDER BY m.id");
// Where a message id stands: its row (none when a reader that keeps no
// receipts consumed it), whether a reader consumed it, whether it is dead,
// the end of its lease and its reader, and when it was stored; then its
// receipt.
constexpr std::string_view kIdState =
    "SELECT m.id, coalesce(m.delivered, 0), coalesce(l.dead, 0), coalesce(l.until_ms, 0), "
    "coalesce(CAST(l.reader AS TEXT), ''), coalesce(CAST(m.created_at AS INTEGER), 0) "
    "FROM message_ids AS mi LEFT JOIN messages AS m ON m.id = mi.id LEFT JOIN leases AS l ON l.id = mi.id "
    "WHERE mi.message_id = ?1";
constexpr std::string_view kReceipt =
    "SELECT state, at_ms, CAST(reader AS TEXT) FROM receipts WHERE message_id = ?1 AND at_ms >= ?2";
// Leases longer than this are cut to it, so that the end stays a number.
constexpr std::int64_t kLongestLeaseMs = std::int64_t{100} * 366 * 24 * 3600 * 1000;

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
  Message message = message_at(*rest);
  message.body = std::move(**body);
  return message;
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

}  // namespace

namespace reader {

std::expected<std::optional<fs::path>, Error> existing_perch(std::string_view owl_id) {
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return owl_id::existing_perch(*id, home::owlery_path());
}

Message message_at(const db::Statement& stmt) {
  return Message{stmt.column_int64(0).value_or(0),
                 stmt.column_text(1).value_or(std::string()),
                 stmt.column_text(2).value_or(std::string()),
                 stmt.column_int64(3).value_or(0),
                 {},
                 stmt.column_text(4).value_or(std::string())};
}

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

}  // namespace reader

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
                 auto removal = Removal::prepare(conn, Receipts::NoReader);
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

std::expected<std::vector<Message>, Error> lease_messages(std::string_view owl_id, std::chrono::seconds lease,
                                                          std::size_t max_count, std::size_t max_bytes,
                                                          ReaderKind reader) {
  return lease_held(owl_id, lease, max_count, max_bytes, 0, reader);
}

std::expected<std::vector<Message>, Error> lease_held(std::string_view owl_id, std::chrono::seconds lease,
                                                      std::size_t max_count, std::size_t max_bytes,
                                                      std::uint32_t holder, ReaderKind reader) {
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
          auto serial = run_for_int(*mark, id, now.ms + lease_ms, holder, reader_kind_name(reader));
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
                                                           stmt->column_int64(5).value_or(0), 0))});
        }
      });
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

std::string_view receipt_state_name(ReceiptState state) noexcept {
  switch (state) {
    case ReceiptState::Queued:
      return "queued";
    case ReceiptState::Leased:
      return "leased";
    case ReceiptState::Read:
      return "read";
    case ReceiptState::Dead:
      return "dead";
    case ReceiptState::Unknown:
      break;
  }
  return "unknown";
}

std::expected<std::vector<Receipt>, Error> receipts(std::string_view owl_id, std::span<const std::string> message_ids) {
  std::vector<Receipt> none;
  none.reserve(message_ids.size());
  for (const auto& id : message_ids) none.push_back({id});
  return with_spool<std::vector<Receipt>>(
      owl_id, "read receipts", Access::Look, none,
      [&](db::Connection& conn, const fs::path&) -> std::expected<std::vector<Receipt>, Error> {
        auto where = conn.prepare(kIdState);
        if (!where) return std::unexpected(std::move(where.error()));
        auto receipt = conn.prepare(kReceipt);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        // One read transaction, so that a message read meanwhile is found
        // once: in the spool or by its receipt.
        if (auto began = conn.exec("BEGIN"); !began) return std::unexpected(std::move(began.error()));
        struct End {
          db::Connection& conn;
          ~End() { (void)conn.exec("ROLLBACK"); }
        } end{conn};
        const std::int64_t now_ms = unix_now_ms();
        const std::int64_t oldest = oldest_kept_receipt_ms();
        std::vector<Receipt> found = none;
        for (auto& r : found) {
          if (auto bound = where->bind(r.message_id); !bound) return std::unexpected(std::move(bound.error()));
          auto step = where->step();
          if (!step) return std::unexpected(std::move(step.error()));
          if (*step == db::Step::Row) {
            const bool has_row = where->column_int64(0).has_value();
            const std::int64_t until_ms = where->column_int64(3).value_or(0);
            if (!has_row || where->column_int64(1).value_or(0) != 0) {
              r.state = ReceiptState::Read;  // by a reader that keeps no receipts: no time, no reader
            } else if (where->column_int64(2).value_or(0) != 0) {
              r.state = ReceiptState::Dead;
            } else if (until_ms > now_ms) {
              r.state = ReceiptState::Leased;
              r.reader = where->column_text(4).value_or(std::string());
            } else {
              r.state = ReceiptState::Queued;
            }
            if (r.state == ReceiptState::Leased) {
              r.at_ms = until_ms;
            } else if (has_row && r.state != ReceiptState::Read) {
              r.at_ms = where->column_int64(5).value_or(0) * 1000;
            }
          }
          if (auto reset = where->reset(); !reset) return std::unexpected(std::move(reset.error()));
          if (r.state != ReceiptState::Unknown) continue;
          if (auto bound = receipt->bind(r.message_id, oldest); !bound)
            return std::unexpected(std::move(bound.error()));
          step = receipt->step();
          if (!step) return std::unexpected(std::move(step.error()));
          if (*step == db::Step::Row) {
            const std::int64_t state = receipt->column_int64(0).value_or(0);
            // A state this version does not know reads as none.
            if (state > 0 && state <= static_cast<std::int64_t>(ReceiptState::Dead)) {
              r.state = static_cast<ReceiptState>(state);
              r.at_ms = receipt->column_int64(1).value_or(0);
              r.reader = receipt->column_text(2).value_or(std::string());
            }
          }
          if (auto reset = receipt->reset(); !reset) return std::unexpected(std::move(reset.error()));
        }
        return found;
      });
}

}  // namespace zol::spool
