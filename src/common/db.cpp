#include "common/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace zol::db {
namespace {

using Clock = std::chrono::steady_clock;

// SQLite answers these at once, without its busy handler, where waiting
// could deadlock: upgrading a read lock to a write lock, as journal_mode=WAL
// does on a file that another connection is still creating, or a WAL
// snapshot gone stale. Running the statement again from the start is safe
// while it has returned no row.
bool retryable(int rc) noexcept {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL;
}

std::minstd_rand& random_engine() {
  thread_local std::minstd_rand engine{static_cast<std::minstd_rand::result_type>(
      std::random_device{}() ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()))};
  return engine;
}

// Short and random, so that processes that collided once do not collide
// again in step, and a process that has waited long still polls as often as
// one that has just begun: SQLite's own handler backs off to 100 ms, and
// while it sleeps the others keep taking the lock until its budget is gone.
void short_pause(Clock::time_point deadline) {
  std::uniform_int_distribution<int> micros(100, 1000);
  const auto wait =
      std::min<Clock::duration>(std::chrono::microseconds(micros(random_engine())), deadline - Clock::now());
  if (wait > Clock::duration::zero()) platform::sleep_briefly(std::chrono::ceil<std::chrono::microseconds>(wait));
}

// The deadline of the innermost UnitBudget or WaitLimit of this thread, if
// any.
thread_local std::optional<Clock::time_point> unit_deadline;

Clock::time_point budget_from(Clock::time_point now) {
  const auto own = now + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  return unit_deadline ? std::min(own, *unit_deadline) : own;
}

// SQLite's own loop for a WAL index that another connection is changing,
// or cannot rebuild while a writer holds it, asks no busy handler: it
// sleeps through the VFS, longer each time (up to a third of a second), for
// about ten seconds before it answers SQLITE_PROTOCOL. Each of those sleeps
// is one short random pause here, so that loop gives up within a fraction of
// a second and the step's retries, which keep to the budget, take over.
int short_vfs_sleep(sqlite3_vfs*, int micros) noexcept {
  std::uniform_int_distribution<int> pause(100, 1000);
  const int slept = std::min(micros, pause(random_engine()));
  if (slept > 0) platform::sleep_briefly(std::chrono::microseconds(slept));
  return slept;
}

// The default VFS but for its sleep, by a name of its own: only the
// library's connections use it. None when it cannot be registered.
const char* budgeted_vfs() noexcept {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *sqlite3_vfs_find(nullptr);
    v.pNext = nullptr;
    v.zName = "zol-budgeted";
    v.xSleep = short_vfs_sleep;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  return registered == SQLITE_OK ? vfs.zName : nullptr;
}

// The end of the current wait for a lock. A step or a prepare sets it for the
// whole call, so that the busy handler's waits and the retries of busy
// answers that SQLite gave without waiting share one budget. A wait outside
// such a call starts its own budget at its first busy answer (count 0).
// Per thread: a connection is used by one thread at a time, and a wait never
// spans two connections.
struct WaitBudget {
  Clock::time_point deadline{};
  bool set_by_call = false;
};
thread_local WaitBudget wait_budget;
class CallBudget {
 public:
  CallBudget() : saved_(wait_budget), deadline_(budget_from(Clock::now())) { wait_budget = {deadline_, true}; }
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;
  ~CallBudget() { wait_budget = saved_; }
  Clock::time_point deadline() const noexcept { return deadline_; }

 private:
  WaitBudget saved_;
  Clock::time_point deadline_;
};

int fair_busy_handler(void*, int count) noexcept {
  const auto now = Clock::now();
  if (count == 0 && !wait_budget.set_by_call) wait_budget.deadline = budget_from(now);
  if (now >= wait_budget.deadline) return 0;
  short_pause(wait_budget.deadline);
  return 1;
}

// SQLite reports a file that another program holds as a failed open or an
// I/O error with the OS error, or, where it fell back to opening the file
// read-only, as a write to a read-only database, without one. So the files
// are asked as well: a file still held, or files that all open for writing
// by now (the hold ended while the statement ran) mean a hold; a file that
// refuses writing for another reason, a read-only one, does not.
std::string file_text(sqlite3* db) {
  const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

std::filesystem::path file_of(sqlite3* db) {
  const std::string name = file_text(db);
  return name.empty() ? std::filesystem::path() : platform::path_from_utf8(name);
}

struct Hold {
  int system_errno = 0;
  bool held = false;
};

// `file` is the database's path where the handle cannot tell it (a failed
// open), else empty.
Hold find_hold(int code, sqlite3* db, std::filesystem::path file) {
  Hold h;
  const int primary = code & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && primary != SQLITE_READONLY) return h;
  if (db && primary != SQLITE_READONLY) h.system_errno = sqlite3_system_errno(db);
  if (platform::is_sharing_violation(h.system_errno)) {
    h.held = true;
    return h;
  }
  if (file.empty()) file = file_of(db);
  if (file.empty()) return h;
  bool all_writable = true;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto part = file;
    part += suffix;
    if (!platform::exists(part)) continue;
    const auto refused = platform::write_open_error(part);
    if (!refused) return h;  // no holds on this system
    if (platform::is_sharing_violation(*refused)) {
      h.system_errno = *refused;
      h.held = true;
      return h;
    }
    if (*refused != 0) all_writable = false;
  }
  h.held = all_writable && (code == SQLITE_READONLY || code == SQLITE_READONLY_CANTINIT);
  return h;
}

// The context is the file, so that a failure says which database it met.
Error sqlite_error(sqlite3* db, int code, std::string context, std::filesystem::path file = {}) {
  const Hold h = find_hold(code, db, std::move(file));
  return Error::sqlite(std::move(context), code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code), h.system_errno,
                       h.held);
}

// A retryable answer still given when the budget ran out: a WAL index that
// stayed unusable all that time is a database that stayed locked, and says
// so as a busy one does.
Error out_of_time(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_PROTOCOL) return Error::sqlite(file_text(db), SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
  return sqlite_error(db, rc, file_text(db));
}

std::expected<void, Error> run_to_end(Statement& stmt) {
  for (;;) {
    auto step = stmt.step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Done) return {};
  }
}

}  // namespace

UnitBudget::UnitBudget() : outer_(unit_deadline), deadline_(budget_from(Clock::now())) { unit_deadline = deadline_; }

UnitBudget::~UnitBudget() { unit_deadline = outer_; }

WaitLimit::WaitLimit(std::chrono::milliseconds budget) noexcept : saved_(unit_deadline) {
  const auto own = Clock::now() + budget;
  unit_deadline = unit_deadline ? std::min(*unit_deadline, own) : own;
}

WaitLimit::~WaitLimit() { unit_deadline = saved_; }

bool pause_while_held(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  std::uniform_int_distribution<int> micros(1000, 5000);
  platform::sleep_briefly(std::chrono::ceil<std::chrono::microseconds>(
      std::min<Clock::duration>(std::chrono::microseconds(micros(random_engine())), deadline - now)));
  return true;
}

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Error Connection::error(int code) const { return sqlite_error(handle_.get(), code, file_text(handle_.get())); }

Error Statement::error(int code) const { return sqlite_error(db_, code, file_text(db_)); }

std::expected<Connection, Error> Connection::open(const std::filesystem::path& file, std::string_view first) {
  return open_with(file, true, first);
}

std::expected<Connection, Error> Connection::open_existing(const std::filesystem::path& file) {
  return open_with(file, false);
}

std::expected<Connection, Error> Connection::open_with(const std::filesystem::path& file, bool create,
                                                       std::string_view first) {
  // Once, before the first open of any thread: SQLite's own first-use
  // set-up checks a flag without a lock, and an inbox opens its spool on a
  // thread of its own while the caller's thread may open another.
  static const int initialized = sqlite3_initialize();
  if (initialized != SQLITE_OK) {
    return std::unexpected(sqlite_error(nullptr, initialized, "open " + platform::path_to_utf8(file), file));
  }
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const std::string name = platform::path_to_utf8(file);
  sqlite3* raw = nullptr;
  int rc = SQLITE_CANTOPEN;
  // SQLite would make the file 0644 less the umask, and its -wal and -shm
  // files take the database's mode: made here first, they are all the
  // owner's alone. A file already there is opened as it is, so it is made
  // only after an open without SQLITE_OPEN_CREATE failed, and opened again;
  // that open's failure tells why. SQLite tries read-only after a failed
  // read-write open, which can find a file that another sender made in
  // between: a read-only answer is opened again too. Windows makes no
  // private file (a file takes its folder's access list), so there the one
  // open creates it.
  const char* vfs = budgeted_vfs();
  bool made = false;
  if (!create || !platform::is_windows) rc = sqlite3_open_v2(name.c_str(), &raw, kFlags, vfs);
  if (create && (rc != SQLITE_OK || sqlite3_db_readonly(raw, "main") == 1)) {
    sqlite3_close_v2(raw);
    raw = nullptr;
    (void)platform::create_private_file(file);
    rc = sqlite3_open_v2(name.c_str(), &raw, kFlags | SQLITE_OPEN_CREATE, vfs);
    made = true;
  }
  // SQLite hands out a handle even when the open fails; it holds the message.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        sqlite_error(raw, raw ? sqlite3_extended_errcode(raw) : rc, "open " + platform::path_to_utf8(file), file));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  sqlite3_busy_handler(raw, fair_busy_handler, nullptr);  // the same budget, for the pragmas below

  // The switch to WAL writes the file's first page, after which such
  // settings need a VACUUM to change; a file that was there already has
  // that page (or another opener is writing it), so it is spared the pragma.
  if (made && !first.empty()) {
    if (auto set = conn.exec(first); !set) return std::unexpected(std::move(set.error()));
  }
  {
    auto journal = conn.prepare("PRAGMA journal_mode=WAL");
    if (!journal) return std::unexpected(journal.error());
    auto answered = journal->step();
    if (!answered) return std::unexpected(answered.error());
    // A file system without shared memory keeps the old mode and says so;
    // the readers beside a writer that senders rely on would be gone.
    const auto mode = *answered == Step::Row ? journal->column_text(0) : std::nullopt;
    if (!mode || sqlite3_stricmp(mode->c_str(), "wal") != 0) {
      return std::unexpected(Error::sqlite("open " + platform::path_to_utf8(file), SQLITE_ERROR,
                                           "journal_mode=WAL answered " + mode.value_or("nothing")));
    }
  }
  if (auto busy = conn.exec("PRAGMA busy_timeout=5000"); !busy) return std::unexpected(busy.error());
  // The pragma put SQLite's own handler back; ours waits as long, in short
  // random sleeps (PRAGMA busy_timeout now reads 0).
  sqlite3_busy_handler(raw, fair_busy_handler, nullptr);
  return conn;
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  // Reading the schema can meet the same busy answers as a step.
  const CallBudget budget;
  for (;;) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    Statement prepared(handle_.get(), stmt);
    if (rc == SQLITE_OK) {
      if (!stmt)
        return std::unexpected(Error::sqlite(file_text(handle_.get()), SQLITE_MISUSE, "no statement in the SQL text"));
      return prepared;
    }
    if (!retryable(rc)) return std::unexpected(error(rc));
    if (Clock::now() >= budget.deadline()) return std::unexpected(out_of_time(handle_.get(), rc));
    short_pause(budget.deadline());
  }
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return run_to_end(*stmt);
}

std::expected<bool, Error> Connection::exec_without_waiting(std::string_view sql) {
  sqlite3* raw = handle_.get();
  // Without a handler a lock that is taken answers busy at once.
  sqlite3_busy_handler(raw, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  const Statement owned(raw, stmt);
  if (rc == SQLITE_OK && stmt) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
  }
  sqlite3_busy_handler(raw, fair_busy_handler, nullptr);
  if (rc == SQLITE_DONE || rc == SQLITE_OK) return true;
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return false;
  return std::unexpected(error(rc));
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(handle_.get()); }
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(handle_.get()); }

std::expected<std::optional<std::string>, Error> Connection::read_in_place(const char* table, const char* column,
                                                                           std::int64_t rowid) {
  auto encoding = prepare("PRAGMA encoding");
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  if (auto step = encoding->step(); !step) return std::unexpected(std::move(step.error()));
  if (encoding->column_text(0) != "UTF-8") return std::nullopt;
  sqlite3_blob* raw = nullptr;
  const int opened = sqlite3_blob_open(handle_.get(), "main", table, column, rowid, 0, &raw);
  const std::unique_ptr<sqlite3_blob, decltype(&sqlite3_blob_close)> blob(raw, &sqlite3_blob_close);
  // The one refusal of a value of another type (or of no row at all).
  if (opened == SQLITE_ERROR) return std::nullopt;
  if (opened != SQLITE_OK) return std::unexpected(error(opened));
  int read = SQLITE_OK;
  std::string value;
  value.resize_and_overwrite(static_cast<std::size_t>(sqlite3_blob_bytes(raw)), [&](char* bytes, std::size_t size) {
    read = sqlite3_blob_read(raw, bytes, static_cast<int>(size), 0);
    return size;
  });
  if (read != SQLITE_OK) return std::unexpected(error(read));
  return value;
}

SmallCache::SmallCache(Connection& conn, bool on) : conn_(conn) {
  if (!on) return;
  auto size = conn.prepare("PRAGMA cache_size");
  if (!size || !size->step()) return;
  before_ = size->column_int64(0);
  if (before_ && !conn.exec("PRAGMA cache_size = -64")) before_.reset();
}

SmallCache::~SmallCache() {
  if (before_) (void)conn_.exec("PRAGMA cache_size = " + std::to_string(*before_));
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text must stay a text.
  const char* bytes = text.data() ? text.data() : "";
  const int rc = sqlite3_bind_text64(handle_.get(), index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, Error> Statement::bind_borrowed(int index, Borrowed text) {
  const char* bytes = text.text.data() ? text.text.data() : "";
  const int rc = sqlite3_bind_text64(handle_.get(), index, bytes, text.text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(handle_.get(), index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<Step, Error> Statement::step() {
  sqlite3_stmt* stmt = handle_.get();
  const CallBudget budget;
  const bool fresh = sqlite3_stmt_busy(stmt) == 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    // Midway through the rows a retry would repeat rows already seen.
    if (!fresh || !retryable(rc) || Clock::now() >= budget.deadline()) {
      auto failed = fresh && retryable(rc) ? out_of_time(db_, rc) : error(rc);
      sqlite3_reset(stmt);
      return std::unexpected(std::move(failed));
    }
    sqlite3_reset(stmt);
    short_pause(budget.deadline());
  }
}

std::expected<void, Error> Statement::reset() {
  const int rc = sqlite3_reset(handle_.get());
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::optional<std::string> Statement::column_text(int column) const {
  sqlite3_stmt* stmt = handle_.get();
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (!bytes) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  sqlite3_stmt* stmt = handle_.get();
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
}

std::expected<Transaction, Error> Transaction::begin_immediate(Connection& conn) {
  // A busy BEGIN is retried by its own step.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to mend: SQLite rolls back the open
  // transaction itself when the connection closes.
  if (conn_) (void)conn_->exec("ROLLBACK");
}

std::expected<void, Error> Transaction::commit() {
  auto done = conn_->exec("COMMIT");
  if (done) conn_ = nullptr;
  return done;
}

std::expected<bool, Error> has_table(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(name); !bound) return std::unexpected(std::move(bound.error()));
  auto found = stmt->step();
  if (!found) return std::unexpected(std::move(found.error()));
  return *found == Step::Row;
}

}  // namespace zol::db
