#pragma once
// A small RAII layer over the SQLite C API; <sqlite3.h> stays out of headers.
// Every failure is a zol::Error whose context names the database file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <zol/error.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace zol::db {

// How long a statement, or a unit of them (UnitBudget), may wait for a
// locked database, in all.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Sleeps a few milliseconds before the next try of a unit that met a held
// file; false, without sleeping, once the deadline has passed.
bool pause_while_held(std::chrono::steady_clock::time_point deadline);

// While one lives, every wait of this thread for a lock or a held file
// ends by its deadline, BUSY_TIMEOUT_MS after it began: a unit of many
// statements is busy within the time of one, however the waits fall. One
// made inside another keeps the outer deadline.
class UnitBudget {
 public:
  UnitBudget();
  UnitBudget(const UnitBudget&) = delete;
  UnitBudget& operator=(const UnitBudget&) = delete;
  ~UnitBudget();
  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
  std::chrono::steady_clock::time_point deadline_;
};

// While one is in scope, every wait of this thread for a busy or held
// database, and every UnitBudget made within it, ends within `budget` of
// the WaitLimit's making: for a caller with others to serve, who tries
// again later rather than wait.
class WaitLimit {
 public:
  explicit WaitLimit(std::chrono::milliseconds budget) noexcept;
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;
  ~WaitLimit();

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_;
};

// Runs `unit`, an open with the statements that follow it (returning
// std::expected<T, Error>), under one UnitBudget, again from the start while
// it fails because another program holds one of the database's files: such
// a hold gets the same budget as a busy database. Every other failure is
// returned at once.
template <typename Unit>
auto retry_while_held(Unit&& unit) -> decltype(unit()) {
  const UnitBudget budget;
  for (;;) {
    auto result = unit();
    if (result || !result.error().held() || !pause_while_held(budget.deadline())) return result;
  }
}

class Statement;

class Connection {
 public:
  // Opens (creating) the file read-write with extended result codes and the
  // busy timeout, then sets journal_mode=WAL and busy_timeout=5000. Locks are
  // then waited for by a handler of its own that polls every 0.1 to 1 ms for
  // the same 5000 ms, so PRAGMA busy_timeout reads 0 on this connection.
  // `first`, when given, is a pragma run before journal_mode=WAL when this
  // open made the file, for settings that only a file not yet written takes
  // (auto_vacuum).
  static std::expected<Connection, Error> open(const std::filesystem::path& file, std::string_view first = {});
  // The same, for a file that must already exist: a missing one is
  // SQLITE_CANTOPEN and is not made.
  static std::expected<Connection, Error> open_existing(const std::filesystem::path& file);

  // Prepares one statement; text after it is ignored.
  std::expected<Statement, Error> prepare(std::string_view sql);
  // Runs one statement to its end, discarding any rows.
  std::expected<void, Error> exec(std::string_view sql);
  // Runs one statement without waiting for any lock: false when another
  // connection holds what it needs, so that housekeeping never stalls a
  // writer that is waiting behind it.
  std::expected<bool, Error> exec_without_waiting(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const noexcept;
  // The rowid of the last row inserted on this connection.
  std::int64_t last_insert_rowid() const noexcept;
  // One TEXT or BLOB value of a row, read from the file straight into the
  // string that comes back, for values too large to be assembled in SQLite
  // first and copied after. None for a value of another type, or when the
  // database's text is not UTF-8 (its bytes would not be the text's).
  std::expected<std::optional<std::string>, Error> read_in_place(const char* table, const char* column,
                                                                 std::int64_t rowid);

  sqlite3* get() const noexcept { return handle_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) noexcept : handle_(db) {}
  static std::expected<Connection, Error> open_with(const std::filesystem::path& file, bool create,
                                                    std::string_view first = {});
  Error error(int code) const;

  std::unique_ptr<sqlite3, Closer> handle_;
};

enum class Step { Row, Done };

// A text that a statement reads where it lies instead of copying it, for
// bodies that may be large: its bytes must stay as they are until that
// parameter is bound again or the statement is gone.
struct Borrowed {
  std::string_view text;
};

// A prepared statement. Binds are positional (1-based) and copy their bytes,
// except Borrowed texts; column reads are 0-based and answer none for a
// value of another type.
class Statement {
 public:
  std::expected<void, Error> bind_text(int index, std::string_view text);
  std::expected<void, Error> bind_borrowed(int index, Borrowed text);
  std::expected<void, Error> bind_int64(int index, std::int64_t value);
  // Binds the values to ?1, ?2, ... in order: texts as text, integers as
  // 64-bit integers.
  template <typename... Values>
  std::expected<void, Error> bind(const Values&... values) {
    int index = 0;
    std::expected<void, Error> result;
    // The fold stops at the first failure, which result then holds.
    static_cast<void>(((result = bind_one(++index, values)) && ...));
    return result;
  }

  // One step. A busy answer that SQLite gave without waiting (a lock upgrade,
  // a stale WAL snapshot, a WAL recovery in progress, a WAL index that stayed
  // unusable) is retried after a short random pause until BUSY_TIMEOUT_MS
  // have passed since this call, or the unit's budget is spent; waits for a
  // lock inside the step count against the same budget. Out of time, it is
  // SQLite's busy error.
  // Safe in autocommit mode, and in a transaction for BEGIN and COMMIT (a
  // busy COMMIT leaves the transaction open to be tried again). Any other
  // statement that meets busy inside a transaction should end it with a
  // rollback instead; after BEGIN IMMEDIATE, which holds the write lock,
  // none does.
  std::expected<Step, Error> step();
  std::expected<void, Error> reset();

  std::optional<std::string> column_text(int column) const;
  std::optional<std::int64_t> column_int64(int column) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), handle_(stmt) {}
  template <typename Value>
  std::expected<void, Error> bind_one(int index, const Value& value) {
    if constexpr (std::is_integral_v<Value>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<Value, Borrowed>) {
      return bind_borrowed(index, value);
    } else {
      return bind_text(index, std::string_view(value));
    }
  }
  Error error(int code) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
};

// A page cache of a few pages while large values are written or read, when
// `on`, and the connection's own again when it goes: their pages go to the
// WAL, or come from the file, as they pass, rather than wait in memory beside
// the value. A connection that refuses either change keeps its cache.
class SmallCache {
 public:
  SmallCache(Connection& conn, bool on);
  SmallCache(const SmallCache&) = delete;
  SmallCache& operator=(const SmallCache&) = delete;
  ~SmallCache();

 private:
  Connection& conn_;
  std::optional<std::int64_t> before_;
};

// A write transaction that rolls back unless it was committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE: once it returns, this connection holds the write lock.
  static std::expected<Transaction, Error> begin_immediate(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  std::expected<void, Error> commit();

 private:
  explicit Transaction(Connection& conn) noexcept : conn_(&conn) {}
  Connection* conn_;
};

// Whether the database has a table of that name (compared as SQLite
// compares names: ASCII case folded).
std::expected<bool, Error> has_table(Connection& conn, std::string_view name);

}  // namespace zol::db
