/*
 * Opens SQLite databases directly through the C API, so that tests can run SQL and compare the
 * results. Every query goes through rows, which prepares, binds, steps and copies the values out;
 * value and one narrow that to the first column of the first row. Errors are not thrown: each exec
 * or rows call overwrites last_rc_, so check it before the next call. The object owns its
 * connection and can be moved.
 */
#include "support/raw_sqlite.hpp"

#include <cstdio>
#include <utility>

#include "platform/fs.hpp"

namespace zol::test::sqlite {

namespace {

// Finalizes on every way out of rows; a null statement, as after a failed prepare, is a no-op.
struct StmtFinalizer {
  sqlite3_stmt* stmt = nullptr;
  ~StmtFinalizer() { sqlite3_finalize(stmt); }
};

// The length comes from SQLite, so zero bytes inside a value survive. A blob of length 0 has a
// null pointer and becomes an empty string.
std::string bytes_of(sqlite3_stmt* s, int col, const void* p) {
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, col)))
           : std::string();
}

Value column(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, col);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT:
      return bytes_of(s, col, sqlite3_column_text(s, col));
    case SQLITE_BLOB:
      return Blob{bytes_of(s, col, sqlite3_column_blob(s, col))};
    default:
      return Null{};
  }
}

}  // namespace

std::string render(const Value& v) {
  struct Visitor {
    std::string operator()(Null) const { return "<null>"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      // Fifteen digits hide binary rounding: 0.1 + 0.2 gives "0.3". A real 2.0 gives "2", the same
      // text as the integer 2.
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Blob& b) const { return b.bytes; }
  };
  return std::visit(Visitor{}, v);
}

std::vector<std::vector<std::string>> render(const Rows& rows) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) {
    auto& r = out.emplace_back();
    for (const auto& v : row) r.push_back(render(v));
  }
  return out;
}

RawDb::RawDb(const std::filesystem::path& file, Open mode, std::chrono::milliseconds busy_timeout) {
  const int flags = mode == Open::ReadOnly ? SQLITE_OPEN_READONLY
                    : mode == Open::Create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                           : SQLITE_OPEN_READWRITE;
  open_rc_ = sqlite3_open_v2(platform::path_to_utf8(file).c_str(), &db_, flags, nullptr);
  last_rc_ = open_rc_;
  if (busy_timeout.count() > 0) sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

RawDb::RawDb(RawDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), open_rc_(other.open_rc_), last_rc_(other.last_rc_) {}

RawDb& RawDb::operator=(RawDb&& other) noexcept {
  if (this != &other) {
    // Closing the old connection before taking the new one is why self-assignment must be ruled
    // out first.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    open_rc_ = other.open_rc_;
    last_rc_ = other.last_rc_;
  }
  return *this;
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

// Runs all statements in the text up to the first that fails, and discards any rows.
int RawDb::exec(const std::string& sql) {
  last_rc_ = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  return last_rc_;
}

// Runs only the first statement of the text. An error while stepping returns the rows read so far,
// so an empty or short result proves nothing without last_rc_.
Rows RawDb::rows(std::string_view sql, std::initializer_list<Bind> binds) {
  Rows out;
  StmtFinalizer stmt;
  last_rc_ = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt.stmt, nullptr);
  if (last_rc_ != SQLITE_OK) return out;
  // SQLite numbers parameters from 1.
  int index = 1;
  for (const auto& b : binds) {
    if (const auto* text = std::get_if<std::string_view>(&b)) {
      // A null pointer would bind SQL NULL, so an empty view without data is bound as empty text.
      // SQLITE_TRANSIENT makes SQLite take its own copy.
      last_rc_ = sqlite3_bind_text(stmt.stmt, index, text->data() ? text->data() : "", static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT);
    } else {
      last_rc_ = sqlite3_bind_int64(stmt.stmt, index, std::get<std::int64_t>(b));
    }
    if (last_rc_ != SQLITE_OK) return out;
    ++index;
  }
  while ((last_rc_ = sqlite3_step(stmt.stmt)) == SQLITE_ROW) {
    auto& row = out.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt.stmt); ++i) row.push_back(column(stmt.stmt, i));
  }
  // A finished query ends in SQLITE_DONE; turned into SQLITE_OK, success reads the same as after
  // exec.
  if (last_rc_ == SQLITE_DONE) last_rc_ = SQLITE_OK;
  return out;
}

// None covers both no row and an error; a NULL in the database comes back as a Value holding Null.
std::optional<Value> RawDb::value(std::string_view sql, std::initializer_list<Bind> binds) {
  auto r = rows(sql, binds);
  if (r.empty() || r[0].empty()) return std::nullopt;
  return std::move(r[0][0]);
}

std::string RawDb::one(std::string_view sql, std::initializer_list<Bind> binds) {
  const auto v = value(sql, binds);
  return v ? render(*v) : "<none>";
}

// Without a connection, as after a move, only the general text for the code is available.
std::string RawDb::last_error() const { return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(last_rc_); }

}  // namespace zol::test::sqlite
