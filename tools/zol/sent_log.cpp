/*
 * Keeps a log of sent messages for each sender, as an SQLite file in the sender's perch. Writing
 * finds or makes the perch, creates the file and the table when needed, then adds a row and trims
 * the old ones in one transaction. Reading opens the file read-only and treats a missing perch,
 * file or table as an empty log. The helpers return errors as values, and record() turns them into
 * a warning, because the message has already gone out by then.
 */
#include "sent_log.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <zol/home.hpp>
#include <zol/receipts.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli::sent_log {
namespace {

namespace fs = std::filesystem;

constexpr const char* FILE_NAME = "sent.db";
// Sends of one sender from several shells at once wait for each other.
constexpr int BUSY_MS = 2000;

// The _v2 close puts off the real close while a statement is still unfinalized, so the order in
// which Db and Stmt go away cannot leak the connection.
struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// SQLite leaves the handle null when it has no memory for one; the text then comes from the code
// alone.
Error sqlite_error(sqlite3* db, int rc, const fs::path& file, std::string_view doing) {
  return Error::sqlite(std::string(doing) + " " + output::path_text(file), rc,
                       db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// A reader opens read-only, so it cannot bring an empty log into being. Each call has its own
// connection, closed when the returned Db goes.
std::expected<Db, Error> open(const fs::path& file, bool write) {
  sqlite3* raw = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  const int rc = sqlite3_open_v2(output::path_text(file).c_str(), &raw, flags, nullptr);
  // SQLite hands out a handle even when the open fails; it holds the message.
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc, file, "open"));
  // From here on a lock held by another send is retried for up to two seconds before SQLITE_BUSY
  // comes back.
  sqlite3_busy_timeout(raw, BUSY_MS);
  return db;
}

std::expected<void, Error> exec(sqlite3* db, const char* sql, const fs::path& file) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, file, "write"));
  return {};
}

// The length -1 makes SQLite read up to the terminating zero, so sql must be a C string. After a
// failure raw is null and stmt owns nothing.
std::expected<Stmt, Error> prepare(sqlite3* db, const char* sql, const fs::path& file) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, file, "read"));
  return stmt;
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call.
// Parameters count from 1, while the columns in column_text count from 0.
void bind(sqlite3_stmt* stmt, int at, std::string_view text) {
  sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column becomes an empty string. The byte count is asked for after the text, the order
// SQLite wants, so that it is the length of the UTF-8 form.
std::string column_text(sqlite3_stmt* stmt, int at) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, at));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, at))) : std::string();
}

// Wall clock time, because the value is stored and compared by later runs; a steady clock has no
// meaning across restarts.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sender's perch, made when the sender has none yet: its log is the
// first of its files there.
std::expected<fs::path, Error> perch_for(std::string_view sender) {
  // Three answers are possible: an error, no perch, or its path. That is why the path takes two
  // dereferences below.
  auto found = home::existing_perch_dir(sender);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  const fs::path perch = home::perch_dir(sender);
  std::error_code error;
  // A folder that is there already is no error, so two first sends at the same moment can both get
  // past this.
  fs::create_directories(perch, error);
  if (error) return std::unexpected(Error::os("create the perch " + output::path_text(perch), error));
  // Another owl's perch may have been made under a name that differs only
  // in case meanwhile: the disk tells whose it is now.
  found = home::existing_perch_dir(sender);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::unexpected(Error::os("create the perch " + output::path_text(perch),
                                     std::make_error_code(std::errc::no_such_file_or_directory)));
  return **found;
}

}  // namespace

// These words are stored in the log and printed by --json, so a changed word would leave older
// rows with the old one. A new kind of delivery needs its own case, or it would be named "queued".
std::string_view delivery_name(post::Delivery how) {
  switch (how) {
    case post::Delivery::Acknowledged:
      return "acknowledged";
    case post::Delivery::Live:
      return "live";
    case post::Delivery::Queued:
      break;
  }
  return "queued";
}

std::expected<void, Error> try_record(std::string_view sender, std::string_view message_id, std::string_view recipient,
                                      post::Delivery how) {
  if (sender.empty()) return {};
  auto perch = perch_for(sender);
  // A sender that cannot be an owl (no perch could hold its id) has no log
  // to keep, as one without a sender has none.
  if (!perch && perch.error().kind() == Error::Kind::Refused) return {};
  if (!perch) return std::unexpected(std::move(perch.error()));
  const fs::path file = *perch / FILE_NAME;
  // The file is made before SQLite opens it, since a file SQLite creates itself gets the default
  // permissions.
  if (auto made = os::create_private_file(file); !made) {
    return std::unexpected(Error::os("create " + output::path_text(file), made.error()));
  }
  auto db = open(file, true);
  if (!db) return std::unexpected(std::move(db.error()));
  // Runs on each send, and does nothing once the table is there. The primary key on message_id is
  // what the upsert below relies on.
  if (auto made = exec(db->get(),
                       "CREATE TABLE IF NOT EXISTS sent(message_id TEXT PRIMARY KEY, recipient TEXT NOT NULL, "
                       "at_ms INTEGER NOT NULL, delivery TEXT NOT NULL)",
                       file);
      !made) {
    return made;
  }
  // IMMEDIATE takes the write lock at the start, so waiting for another send happens here and not
  // between the insert and the trim.
  if (auto begun = exec(db->get(), "BEGIN IMMEDIATE", file); !begun) return begun;
  // A retry under the same id is the same message: one row, its latest send.
  auto insert = prepare(db->get(),
                        "INSERT INTO sent(message_id, recipient, at_ms, delivery) VALUES(?1, ?2, ?3, ?4) "
                        "ON CONFLICT(message_id) DO UPDATE SET recipient = ?2, at_ms = ?3, delivery = ?4",
                        file);
  // No ROLLBACK is needed on this way out: closing the connection undoes the open transaction.
  if (!insert) return std::unexpected(std::move(insert.error()));
  // One reading of the clock serves the new row and the cutoff, so the row just written cannot
  // fall to the age limit.
  const std::int64_t now = now_ms();
  bind(insert->get(), 1, message_id);
  bind(insert->get(), 2, recipient);
  sqlite3_bind_int64(insert->get(), 3, now);
  bind(insert->get(), 4, delivery_name(how));
  if (const int rc = sqlite3_step(insert->get()); rc != SQLITE_DONE) {
    (void)exec(db->get(), "ROLLBACK", file);
    return std::unexpected(sqlite_error(db->get(), rc, file, "write"));
  }
  // Bounded: the newest KEEP, none older than the receipts they would show.
  auto trim = prepare(db->get(),
                      "DELETE FROM sent WHERE at_ms < ?1 OR message_id NOT IN "
                      "(SELECT message_id FROM sent ORDER BY at_ms DESC, rowid DESC LIMIT ?2)",
                      file);
  if (!trim) return std::unexpected(std::move(trim.error()));
  // Subtracting the count works because the retention is in milliseconds, as at_ms is.
  sqlite3_bind_int64(trim->get(), 1, now - spool::RECEIPT_RETENTION.count());
  // With 1000 unexpired rows and one new message, the subquery names the newest 1000 of the 1001,
  // and the oldest row goes.
  sqlite3_bind_int64(trim->get(), 2, static_cast<sqlite3_int64>(KEEP));
  if (const int rc = sqlite3_step(trim->get()); rc != SQLITE_DONE) {
    (void)exec(db->get(), "ROLLBACK", file);
    return std::unexpected(sqlite_error(db->get(), rc, file, "write"));
  }
  // The row counts as kept only once this succeeds, so its result is the function's own.
  return exec(db->get(), "COMMIT", file);
}

void record(std::string_view sender, std::string_view message_id, std::string_view recipient,
            post::Delivery how) noexcept {
  // Strings and paths can throw as well as fail by value. An exception leaving a noexcept function
  // would end the process after the message was sent.
  try {
    if (auto kept = try_record(sender, message_id, recipient, how); !kept) {
      (void)os::write_err("zol: warning: the message was sent, but could not be kept in the sent log of " +
                          output::escape_controls(shown_id(sender), false) + ": " + kept.error().message() + "\n");
    }
  } catch (const std::exception& e) {
    (void)os::write_err("zol: warning: the message was sent, but could not be kept in the sent log of " +
                        output::escape_controls(shown_id(sender), false) + ": " + e.what() + "\n");
  } catch (...) {
  }
}

std::expected<std::vector<Entry>, Error> recent(std::string_view sender, std::size_t limit) {
  std::vector<Entry> entries;
  auto perch = home::existing_perch_dir(sender);
  if (!perch) return std::unexpected(std::move(perch.error()));
  if (!*perch) return entries;
  const fs::path file = **perch / FILE_NAME;
  std::error_code error;
  // A path that cannot be examined reads as no log, too.
  if (!fs::exists(file, error)) return entries;
  auto db = open(file, false);
  if (!db) return std::unexpected(std::move(db.error()));
  // A log whose first send is still being written has no table yet.
  auto table = prepare(db->get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sent'", file);
  if (!table) return std::unexpected(std::move(table.error()));
  if (const int rc = sqlite3_step(table->get()); rc != SQLITE_ROW) {
    // No row means no table. Without this check the select below would fail to prepare, and a log
    // just being made would show as an error.
    if (rc == SQLITE_DONE) return entries;
    return std::unexpected(sqlite_error(db->get(), rc, file, "read"));
  }
  // rowid settles ties within one millisecond, the later insert first. A retried message keeps its
  // rowid and moves up by its new time.
  auto select = prepare(db->get(),
                        "SELECT message_id, recipient, at_ms, delivery FROM sent WHERE at_ms >= ?1 "
                        "ORDER BY at_ms DESC, rowid DESC LIMIT ?2",
                        file);
  if (!select) return std::unexpected(std::move(select.error()));
  // Trimming happens only when something is sent, so the file of a quiet sender may still hold
  // expired rows; they are left out here.
  sqlite3_bind_int64(select->get(), 1, now_ms() - spool::RECEIPT_RETENTION.count());
  // The cap also keeps a huge limit from turning negative in the cast, which SQLite would take as
  // no limit.
  sqlite3_bind_int64(select->get(), 2, static_cast<sqlite3_int64>(std::min<std::size_t>(limit, KEEP)));
  for (;;) {
    const int rc = sqlite3_step(select->get());
    if (rc == SQLITE_DONE) break;
    // An error midway drops the rows read so far, so a caller does not mistake part of a log for
    // the whole.
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db->get(), rc, file, "read"));
    entries.push_back({.message_id = column_text(select->get(), 0),
                       .recipient = column_text(select->get(), 1),
                       .at_ms = sqlite3_column_int64(select->get(), 2),
                       .delivery = column_text(select->get(), 3)});
  }
  return entries;
}

}  // namespace zol::cli::sent_log
