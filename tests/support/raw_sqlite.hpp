#pragma once

// A database as an outside reader or writer sees it: plain SQLite, none of
// the library's wrappers, so a test shows what really lies in the file.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zol::test::sqlite {

struct Null {
  friend bool operator==(Null, Null) = default;
  friend void PrintTo(Null, std::ostream* os) { *os << "NULL"; }
};
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
  friend void PrintTo(const Blob& b, std::ostream* os) { *os << "blob of " << b.bytes.size() << " bytes"; }
};
// A column's value with the type it is stored with; text keeps its exact
// bytes, NULs included.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// One value as text: the bytes of a text or blob, an integer in decimal,
// "<null>" for NULL.
std::string render(const Value& v);
// Every value rendered, for comparing whole rows against literals.
std::vector<std::vector<std::string>> render(const Rows& rows);

using Bind = std::variant<std::string_view, std::int64_t>;

enum class Open { ReadWrite, Create, ReadOnly };

class RawDb {
 public:
  // A busy timeout of zero leaves the connection without a busy handler.
  explicit RawDb(const std::filesystem::path& file, Open mode = Open::ReadWrite,
                 std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  RawDb(RawDb&& other) noexcept;
  RawDb& operator=(RawDb&& other) noexcept;
  ~RawDb();

  bool ok() const { return open_rc_ == SQLITE_OK; }
  int open_rc() const { return open_rc_; }

  // Runs one or more statements; the SQLite result code.
  int exec(const std::string& sql);
  // Every row of one statement. A failed prepare or step ends the rows
  // read so far; its code is in last_rc() (SQLITE_OK when all went well).
  Rows rows(std::string_view sql, std::initializer_list<Bind> binds = {});
  // The first column of the first row; none without a row.
  std::optional<Value> value(std::string_view sql, std::initializer_list<Bind> binds = {});
  // That value rendered; "<none>" without a row.
  std::string one(std::string_view sql, std::initializer_list<Bind> binds = {});

  int last_rc() const { return last_rc_; }
  // The connection's message for the last failure.
  std::string last_error() const;
  // For what the helper has no words for: locks, checkpoints, odd flags.
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int open_rc_ = SQLITE_OK;
  int last_rc_ = SQLITE_OK;
};

}  // namespace zol::test::sqlite
