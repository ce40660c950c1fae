#pragma once
// The spool's tables and statements as the library has them (layout version
// 2), for the floors that the benchmarks write on the SQLite C API. The text
// is the library's, so that both sides make SQLite parse the same.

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
    "            dead INTEGER NOT NULL DEFAULT 0,\n"
    "            holder INTEGER NOT NULL DEFAULT 0,\n"
    "            serial INTEGER NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr const char* CREATE_MESSAGE_IDS =
    "CREATE TABLE IF NOT EXISTS message_ids (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            message_id TEXT NOT NULL UNIQUE\n"
    "        )";

inline constexpr const char* CREATE_RECEIPTS =
    "CREATE TABLE IF NOT EXISTS receipts (\n"
    "            message_id TEXT PRIMARY KEY,\n"
    "            state INTEGER NOT NULL,\n"
    "            at_ms INTEGER NOT NULL,\n"
    "            reader TEXT NOT NULL DEFAULT ''\n"
    "        )";

inline constexpr const char* ADD_READER = "ALTER TABLE leases ADD COLUMN reader TEXT NOT NULL DEFAULT ''";

inline constexpr int SPOOL_VERSION = 2;

// The row's insert, its message id's, and the look for an id the spool knows
// (its row waits, or its receipt is younger than ?2).
inline constexpr const char* INSERT_MESSAGE =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
inline constexpr const char* INSERT_MESSAGE_ID = "INSERT INTO message_ids (id, message_id) VALUES (?1, ?2)";
inline constexpr const char* KNOWN_MESSAGE_ID =
    "SELECT 1 FROM message_ids WHERE message_id = ?1 UNION ALL "
    "SELECT 1 FROM receipts WHERE message_id = ?1 AND at_ms >= ?2 LIMIT 1";

}  // namespace zol::bench
