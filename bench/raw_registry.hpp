#pragma once
// The registry connection as the library sets it up, on the SQLite C API:
// the floor that the benchmarks measure the library against.

#include <sqlite3.h>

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

}  // namespace zol::bench
