#pragma once
// The spool's tables as the library makes them, for the floors that the
// benchmarks write on the SQLite C API.

namespace zol::bench {

inline constexpr const char* CREATE_MESSAGES =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr const char* CREATE_LEASES =
    "CREATE TABLE IF NOT EXISTS leases (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            until_ms INTEGER NOT NULL DEFAULT 0,\n"
    "            receipts INTEGER NOT NULL DEFAULT 0,\n"
    "            dead INTEGER NOT NULL DEFAULT 0\n"
    "        )";

}  // namespace zol::bench
