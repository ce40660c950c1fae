#pragma once
// The registry connection as the library sets it up, on the SQLite C API:
// the floor that the benchmarks measure the library against.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace zol::bench {

inline constexpr const char* CREATE_AGENTS =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The same flags, pragmas and table the library gives each of its
// registry connections; the caller closes it.
inline sqlite3* raw_open_registry(const std::string& owlery) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((owlery + "/.registry").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, CREATE_AGENTS, nullptr, nullptr, nullptr);
  return db;
}

struct RawRegistration {
  std::string address;
  std::int64_t pid = 0;
};

// The owl's address and process, as the library's lookup reads them; an
// empty address when it is not registered.
inline RawRegistration raw_agent_registration(const std::string& owlery, const char* owl) {
  sqlite3* db = raw_open_registry(owlery);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT address, pid FROM agents WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, owl, -1, SQLITE_STATIC);
  RawRegistration found;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    found.address.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    found.pid = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return found;
}

}  // namespace zol::bench
