#include <zol/registry.hpp>

#include <zol/owlery.hpp>
#include <zol/perch_path.hpp>

#include <initializer_list>
#include <limits>
#include <utility>

#include "common/registry_db.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace zol::registry {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The first row of a one-parameter query, or none on any failure. The
// queries are tried in turn until one prepares, for tables made elsewhere
// without every column. A registry held by another program (Windows) is
// waited for like a busy one.
template <typename Read>
auto lookup(std::initializer_list<std::string_view> queries, std::string_view owl_id, const fs::path& owlery,
            Read read) -> decltype(read(std::declval<const db::Statement&>())) {
  using Found = decltype(read(std::declval<const db::Statement&>()));
  auto found = db::retry_while_held([&]() -> std::expected<Found, db::DbError> {
    auto conn = open_registry(owlery);
    if (!conn) return std::unexpected(conn.error());
    std::expected<db::Statement, db::DbError> stmt = std::unexpected(db::DbError{});
    for (const auto sql : queries) {
      stmt = conn->prepare(sql);
      if (stmt || stmt.error().held) break;
    }
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, owl_id); !bound) return std::unexpected(bound.error());
    const auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step != db::Step::Row) return Found{};
    return read(*stmt);
  });
  return found.value_or(Found{});
}

// One statement that returns no rows, its parameters bound by `bind`.
template <typename Bind>
std::expected<void, db::DbError> change(std::string_view sql, const fs::path& owlery, Bind bind) {
  return db::retry_while_held([&]() -> std::expected<void, db::DbError> {
    auto conn = open_registry(owlery);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = bind(*stmt); !bound) return bound;
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
  });
}

std::optional<std::string> read_address(const db::Statement& row) {
  auto text = row.column_text(0);
  if (!text || !platform::valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> read_pid(const db::Statement& row, int column) {
  const auto value = row.column_int64(column);
  if (!value || *value < 0 || *value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::expected<db::Connection, db::DbError> open_registry(const fs::path& owlery) {
  auto conn = db::Connection::open(owlery / ".registry");
  if (!conn) return conn;
  if (auto made = conn->exec(kCreateTable); !made) return std::unexpected(made.error());
  return conn;
}

std::expected<std::vector<Agent>, db::DbError> list_agents(const fs::path& owlery) {
  const fs::path file = owlery / ".registry";
  using Agents = std::vector<Agent>;
  return db::retry_while_held([&]() -> std::expected<Agents, db::DbError> {
    // A reader must not leave a registry behind where no owl ever registered.
    auto conn = db::Connection::open_existing(file);
    if (!conn) {
      if (!conn.error().held && !platform::exists(file)) return Agents{};
      return std::unexpected(conn.error());
    }
    {
      auto has_table =
          conn->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agents' COLLATE NOCASE");
      if (!has_table) return std::unexpected(has_table.error());
      const auto found = has_table->step();
      if (!found) return std::unexpected(found.error());
      if (*found == db::Step::Done) return Agents{};
    }
    // Tables made elsewhere may lack the pid or started column.
    std::expected<db::Statement, db::DbError> stmt = std::unexpected(db::DbError{});
    for (const auto sql :
         {"SELECT CAST(id AS TEXT), CAST(address AS TEXT), pid, CAST(started AS TEXT) FROM agents ORDER BY 1",
          "SELECT CAST(id AS TEXT), CAST(address AS TEXT), NULL, CAST(started AS TEXT) FROM agents ORDER BY 1",
          "SELECT CAST(id AS TEXT), CAST(address AS TEXT), pid, NULL FROM agents ORDER BY 1",
          "SELECT CAST(id AS TEXT), CAST(address AS TEXT), NULL, NULL FROM agents ORDER BY 1"}) {
      stmt = conn->prepare(sql);
      if (stmt || stmt.error().held) break;
    }
    if (!stmt) return std::unexpected(stmt.error());
    Agents agents;
    for (;;) {
      const auto step = stmt->step();
      if (!step) return std::unexpected(step.error());
      if (*step == db::Step::Done) return agents;
      agents.push_back(Agent{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""), read_pid(*stmt, 2),
                             stmt->column_text(3).value_or("")});
    }
  });
}

std::optional<std::string> agent_address(std::string_view owl_id, const fs::path& owlery) {
  return lookup({"SELECT address FROM agents WHERE id = ?1"}, owl_id, owlery, read_address);
}

std::optional<std::uint32_t> agent_pid(std::string_view owl_id, const fs::path& owlery) {
  return lookup({"SELECT pid FROM agents WHERE id = ?1"}, owl_id, owlery,
                [](const db::Statement& row) { return read_pid(row, 0); });
}

std::optional<Registration> agent_registration(std::string_view owl_id, const fs::path& owlery) {
  // A table made elsewhere without the pid column still names the address.
  return lookup({"SELECT address, pid FROM agents WHERE id = ?1", "SELECT address, NULL FROM agents WHERE id = ?1"},
                owl_id, owlery, [](const db::Statement& row) -> std::optional<Registration> {
                  auto address = read_address(row);
                  if (!address) return std::nullopt;
                  return Registration{std::move(*address), read_pid(row, 1)};
                });
}

std::expected<void, db::DbError> register_agent(std::string_view owl_id, std::string_view address, std::uint32_t pid,
                                                const fs::path& owlery) {
  // A row that enqueue could never give a perch would name an owl that no
  // message can reach by spool.
  if (auto reason = perch_path::unsafe_perch_reason(owl_id)) {
    return std::unexpected(
        db::DbError::from_error_code(std::make_error_code(std::errc::invalid_argument), std::move(*reason)));
  }
  return change("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", owlery,
                [&](db::Statement& stmt) -> std::expected<void, db::DbError> {
                  if (auto bound = stmt.bind_text(1, owl_id); !bound) return bound;
                  if (auto bound = stmt.bind_text(2, address); !bound) return bound;
                  if (auto bound = stmt.bind_int64(3, std::int64_t{pid}); !bound) return bound;
                  return stmt.bind_text(4, owlery::now_rfc3339());
                });
}

std::expected<void, db::DbError> delete_agent(std::string_view owl_id, const fs::path& owlery) {
  return change("DELETE FROM agents WHERE id = ?1", owlery,
                [&](db::Statement& stmt) { return stmt.bind_text(1, owl_id); });
}

std::expected<void, db::DbError> delete_agent_if(std::string_view owl_id, std::string_view address, std::uint32_t pid,
                                                 const fs::path& owlery) {
  return change("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3", owlery,
                [&](db::Statement& stmt) -> std::expected<void, db::DbError> {
                  if (auto bound = stmt.bind_text(1, owl_id); !bound) return bound;
                  if (auto bound = stmt.bind_text(2, address); !bound) return bound;
                  return stmt.bind_int64(3, std::int64_t{pid});
                });
}

}  // namespace zol::registry
