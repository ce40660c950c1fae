#pragma once
// What the owl's side of the spool shares between its reads (drain.cpp) and
// the ends of its leases (lease_ends.cpp): the owl's open spool with what each
// call was doing, and the removal of what was consumed. Private to the
// library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <zol/error.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/layout.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"

namespace zol::spool::reader {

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

// The owl's perch when it exists; none when it does not. Ids are refused
// under enqueue's rules, and a perch that the disk names after another owl
// is never read.
std::expected<std::optional<std::filesystem::path>, Error> existing_perch(std::string_view owl_id);

Message message_at(const db::Statement& stmt);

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

// What a public call was doing, for its failures in the spool (a refused id
// says what it refused already): "lease messages for OWL".
inline std::string doing(std::string_view what, std::string_view owl_id) {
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
  const std::filesystem::path marker = layout::marker_in(**perch);
  // A marker that cannot be removed only wakes the owl once more.
  (void)platform::remove_file(marker);
  auto taken = with_spool<std::vector<Message>>(
      owl_id, what, access, {}, [&](db::Connection& conn, const std::filesystem::path&) { return read(conn); });
  // Put back at best: a marker lost as well costs a wake-up, not a message.
  if (!taken) (void)platform::write_file_no_follow(marker, {});
  return taken;
}

// Refuses an id that enqueue refuses, where nothing else is to be done.
std::expected<void, Error> refused(std::string_view owl_id);
std::expected<std::vector<Message>, Error> nothing_for(std::string_view owl_id);
std::expected<void, Error> to_void(std::expected<std::monostate, Error> done);

// The file's pages as the acknowledgement left them.
struct Space {
  std::int64_t pages = 0;
  std::int64_t free_pages = 0;
  std::int64_t page_size = 0;
  std::int64_t auto_vacuum = 0;  // 0 none, 1 full, 2 incremental
};

std::expected<Space, Error> read_space(db::Connection& conn);
// Gives the free pages back to the file system, never waiting for a lock:
// when a sender holds it, the pages stay free for later inserts, and the
// next acknowledgement tries again. A spool made with incremental vacuum
// drops them at once. An older one is rewritten, with incremental vacuum
// turned on from then, only when most of it is free and what is left is
// small (the rewrite copies all of it under the write lock). Then the WAL,
// which may hold a large message's pages when other connections kept it
// from being removed, is folded in and cut to nothing, as far as readers
// let it be without waiting for them.
void give_back_space(db::Connection& conn, const Space& s);

// Whose receipt a consumed message leaves: the reader kind of its lease,
// or none, for one taken without a lease.
enum class Receipts { FromLease, NoReader };

// Consumed: a message, its message id and its lease leave the spool, and a
// receipt stays, inside the caller's write transaction; receipts past their
// retention go at the prepare.
struct Removal {
  db::Statement receipt;
  db::Statement message_id;
  db::Statement message;
  db::Statement lease;
  std::int64_t now_ms = 0;
  bool by_lease = true;
  static std::expected<Removal, Error> prepare(db::Connection& conn, Receipts receipts = Receipts::FromLease);
  std::expected<void, Error> remove(std::int64_t id);
};

}  // namespace zol::spool::reader
