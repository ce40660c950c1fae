/*
 * Keeps an SQLite table in the owlery that says which owl id listens at which address and under
 * which pid. Each operation on it opens its own connection inside db::retry_while_held, so a new
 * attempt starts again from the open and nothing of a failed one is reused. Single-row lookups
 * turn a failure into none, while the listing and the changes hand the error back. Except for
 * list_agents, table access goes through open_registry, which makes the table first. The relay's
 * pid comes from a plain file instead, and is compared with a registration's pid.
 */
#include <initializer_list>
#include <limits>
#include <utility>
#include <zol/registry.hpp>
#include <zol/sync_settings.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/registry_db.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace zol::registry {
namespace {

// The primary key on id is what makes INSERT OR REPLACE overwrite an owl's row instead of adding a
// second. A table that already exists is left as it is, whatever its columns, hence the fallback
// queries of the readers.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The first of the queries that prepares, for tables made elsewhere without
// every column; a held file ends the search, to be waited for.
std::expected<db::Statement, Error> prepare_first(db::Connection& conn,
                                                  std::initializer_list<std::string_view> queries) {
  // Starts as an error, so an empty list fails too. When no query prepares, the caller gets the
  // error of the last one tried.
  std::expected<db::Statement, Error> stmt = std::unexpected(Error{});
  for (const auto sql : queries) {
    stmt = conn.prepare(sql);
    if (stmt || stmt.error().held()) break;
  }
  return stmt;
}

// The first row of a one-parameter query, or none on any failure: a lookup
// answers whether a live address is known, and a registry that cannot be
// read knows none, so the sender queues. The queries are tried in turn until
// one prepares, for tables made elsewhere without every column. A registry
// held by another program (Windows) is waited for like a busy one.
template <typename Read>
auto lookup(std::initializer_list<std::string_view> queries, std::string_view owl_id, const fs::path& owlery, Read read)
    -> decltype(read(std::declval<const db::Statement&>())) {
  using Found = decltype(read(std::declval<const db::Statement&>()));
  // Two layers: the outer expected lets the retry see a held registry, the inner optional says
  // that there was no such row or no usable value in it.
  auto found = db::retry_while_held([&]() -> std::expected<Found, Error> {
    auto conn = open_registry(owlery);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = prepare_first(*conn, queries);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(owl_id); !bound) return std::unexpected(std::move(bound.error()));
    const auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step != db::Step::Row) return Found{};
    // Runs while the statement and its connection still live, so the result must own its data, as
    // the strings and integers returned here do.
    return read(*stmt);
  });
  return found.value_or(Found{});
}

// A failure of a change, said as part of `doing`: the file and SQLite's
// words alone do not tell a registration from its removal.
template <typename T>
std::expected<T, Error> as_part_of(std::string_view doing, std::expected<T, Error> result) {
  if (!result) return std::unexpected(std::move(result.error()).within(doing));
  return result;
}

std::string registering(std::string_view owl_id, std::string_view address) {
  return "register " + std::string(owl_id) + " at " + std::string(address);
}

std::string unregistering(std::string_view owl_id) { return "unregister " + std::string(owl_id); }

// One statement that returns no rows, its parameters bound by `bind`, while
// `doing`.
template <typename Bind>
std::expected<void, Error> change(std::string_view doing, std::string_view sql, const fs::path& owlery, Bind bind) {
  // bind runs again on each attempt, on a new statement, so it must be repeatable and must not
  // move its captures away.
  auto changed = db::retry_while_held([&]() -> std::expected<void, Error> {
    auto conn = open_registry(owlery);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind(*stmt); !bound) return bound;
    // One step runs the whole statement. A delete that matches no row also ends here without an
    // error, so removing an unknown owl succeeds.
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
  });
  return as_part_of(doing, std::move(changed));
}

std::optional<std::string> read_address(const db::Statement& row) {
  auto text = row.column_text(0);
  // A NULL address or one that is not UTF-8 counts as no address at all.
  if (!text || !platform::valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> read_pid(const db::Statement& row, int column) {
  const auto value = row.column_int64(column);
  // Out of range gives none, not a truncated number: 4294967296 would otherwise become pid 0.
  // NULL, which the fallback queries select for a missing column, gives none too.
  if (!value || *value < 0 || *value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::expected<db::Connection, Error> open_registry(const fs::path& owlery) {
  auto conn = db::Connection::open(layout::registry_in(owlery));
  if (!conn) return conn;
  if (auto made = conn->exec(kCreateTable); !made) return std::unexpected(made.error());
  return conn;
}

std::expected<std::vector<Agent>, Error> list_agents(const fs::path& owlery) {
  const fs::path file = layout::registry_in(owlery);
  using Agents = std::vector<Agent>;
  return db::retry_while_held([&]() -> std::expected<Agents, Error> {
    // A reader must not leave a registry behind where no owl ever registered.
    auto conn = db::Connection::open_existing(file);
    if (!conn) {
      // Asked only after the open failed: no file means no owls, a held file goes back to the
      // retry, and a file that is there but does not open is an error.
      if (!conn.error().held() && !platform::exists(file)) return Agents{};
      return std::unexpected(conn.error());
    }
    // This open does not create the table, and without it all the queries below would fail to
    // prepare; a registry without the table lists as empty.
    const auto found = db::has_table(*conn, "agents");
    if (!found) return std::unexpected(found.error());
    if (!*found) return Agents{};
    // Tables made elsewhere may lack the pid or started column.
    auto stmt = prepare_first(
        *conn, {"SELECT CAST(id AS TEXT), CAST(address AS TEXT), pid, CAST(started AS TEXT) FROM agents ORDER BY 1",
                "SELECT CAST(id AS TEXT), CAST(address AS TEXT), NULL, CAST(started AS TEXT) FROM agents ORDER BY 1",
                "SELECT CAST(id AS TEXT), CAST(address AS TEXT), pid, NULL FROM agents ORDER BY 1",
                "SELECT CAST(id AS TEXT), CAST(address AS TEXT), NULL, NULL FROM agents ORDER BY 1"});
    if (!stmt) return std::unexpected(stmt.error());
    // Local to the attempt, so that a retry after some rows were read does not list them twice.
    Agents agents;
    for (;;) {
      const auto step = stmt->step();
      if (!step) return std::unexpected(step.error());
      if (*step == db::Step::Done) return agents;
      // A row with missing values is still listed, with empty text or no pid in their place.
      agents.push_back(Agent{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""), read_pid(*stmt, 2),
                             stmt->column_text(3).value_or("")});
    }
  });
}

std::optional<std::string> agent_address(std::string_view owl_id, const fs::path& owlery) {
  return lookup({"SELECT address FROM agents WHERE id = ?1"}, owl_id, owlery, read_address);
}

// With one query only, a table without the pid column fails to prepare, which lookup reports as
// none, just like an unknown owl.
std::optional<std::uint32_t> agent_pid(std::string_view owl_id, const fs::path& owlery) {
  return lookup({"SELECT pid FROM agents WHERE id = ?1"}, owl_id, owlery,
                [](const db::Statement& row) { return read_pid(row, 0); });
}

std::optional<Registration> agent_registration(std::string_view owl_id, const fs::path& owlery) {
  // A table made elsewhere without the pid column still names the address.
  return lookup({"SELECT address, pid FROM agents WHERE id = ?1", "SELECT address, NULL FROM agents WHERE id = ?1"},
                owl_id, owlery, [](const db::Statement& row) -> std::optional<Registration> {
                  // The address decides: without a readable one the whole registration is none,
                  // while a missing pid still leaves the address. deliver_in then neither connects
                  // nor deletes the row, as both need the pid.
                  auto address = read_address(row);
                  if (!address) return std::nullopt;
                  return Registration{std::move(*address), read_pid(row, 1)};
                });
}

std::expected<void, Error> register_agent(const OwlId& owl_id, std::string_view address, std::uint32_t pid,
                                          const fs::path& owlery) {
  return change(registering(owl_id.text(), address),
                "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", owlery,
                [&](db::Statement& stmt) {
                  // The time is taken anew on each attempt, so started tells when the attempt that
                  // succeeded ran.
                  return stmt.bind(owl_id.text(), address, std::int64_t{pid}, sync_settings::now_rfc3339());
                });
}

// True means that the registration asked for stands, whether just written or already there; false
// means that another one still listens and was left in place.
std::expected<bool, Error> register_agent_unless(const OwlId& owl_id, std::string_view address, std::uint32_t pid,
                                                 const fs::path& owlery, bool (*listens)(const Registration&)) {
  auto registered = db::retry_while_held([&]() -> std::expected<bool, Error> {
    auto conn = open_registry(owlery);
    if (!conn) return std::unexpected(conn.error());
    // Takes SQLite's write lock before the look, so that no other process can register the id
    // between the look and the insert.
    auto transaction = db::Transaction::begin_immediate(*conn);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
      auto stmt = prepare_first(
          *conn, {"SELECT address, pid FROM agents WHERE id = ?1", "SELECT address, NULL FROM agents WHERE id = ?1"});
      if (!stmt) return std::unexpected(stmt.error());
      if (auto bound = stmt->bind(owl_id.text()); !bound) return std::unexpected(std::move(bound.error()));
      const auto step = stmt->step();
      if (!step) return std::unexpected(step.error());
      if (*step == db::Step::Row) {
        // A row without a readable address cannot be asked about, and is replaced like a missing
        // one.
        if (auto held = read_address(*stmt)) {
          const Registration row{std::move(*held), read_pid(*stmt, 1)};
          // The same address and pid again: nothing is written, and the row keeps its first
          // started time. A row without a pid never equals here.
          if (row.address == address && row.pid == pid) return true;
          // Called with the write lock held, so a slow answer keeps other writers waiting, and
          // called again if the attempt is repeated.
          if (listens(row)) return false;
        }
      }
    }
    auto stmt = conn->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(owl_id.text(), address, std::int64_t{pid}, sync_settings::now_rfc3339()); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return true;
  });
  return as_part_of(registering(owl_id.text(), address), std::move(registered));
}

std::expected<void, Error> register_agent(std::string_view owl_id, std::string_view address, std::uint32_t pid,
                                          const fs::path& owlery) {
  // A row that enqueue could never give a perch would name an owl that no
  // message can reach by spool.
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return register_agent(*id, address, pid, owlery);
}

std::expected<void, Error> delete_agent(std::string_view owl_id, const fs::path& owlery) {
  return change(unregistering(owl_id), "DELETE FROM agents WHERE id = ?1", owlery,
                [&](db::Statement& stmt) { return stmt.bind(owl_id); });
}

// The conditions and the delete are one statement, so an owl that registered again after the
// caller's read keeps its new row: read with pid 41, since replaced with pid 57, nothing matches.
// A row whose pid is NULL never matches either.
std::expected<void, Error> delete_agent_if(std::string_view owl_id, std::string_view address, std::uint32_t pid,
                                           const fs::path& owlery) {
  return change(unregistering(owl_id), "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3", owlery,
                [&](db::Statement& stmt) { return stmt.bind(owl_id, address, std::int64_t{pid}); });
}

// Addresses are not unique in the table, so this may remove several rows.
std::expected<void, Error> delete_agents_at(std::string_view address, const fs::path& owlery) {
  return change("unregister the owls at " + std::string(address), "DELETE FROM agents WHERE address = ?1", owlery,
                [&](db::Statement& stmt) { return stmt.bind(address); });
}

std::optional<std::uint32_t> relay_pid(const fs::path& owlery) {
  constexpr std::size_t MAX = 16;
  const auto text = platform::read_file(owlery / RELAY_FILE, MAX);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t pid = 0;
  // Reads digits up to the first line feed and ignores what follows: "417" and a line feed goes 4,
  // 41, 417. Any other character before it, as in "41x", gives none.
  for (const char c : *text) {
    if (c == '\n') break;
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value never overflows however many digits come.
    if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Zero stands for no pid, which also covers a file that begins with a line feed.
  return pid == 0 ? std::nullopt : std::optional(static_cast<std::uint32_t>(pid));
}

bool held_by_relay(const Registration& registration, const fs::path& owlery) {
  // The pid is tested first because two empty optionals compare equal: a registration without a
  // pid would otherwise count as the relay's whenever no relay pid can be read.
  return registration.pid && relay_pid(owlery) == registration.pid;
}

}  // namespace zol::registry
