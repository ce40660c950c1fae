// End-to-end checks of the sync prompt render: each check builds a home of
// its own with a live perch, saves one sync state, renders, and reads back
// what landed in the perch's spool.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zol/sync_settings.hpp>
#include <zol/sync_prompt.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = zol::platform;
using zol::sync_settings::SyncState;
using zol::sync_prompt::render_sync_prompt;
using zol::sync_prompt::RenderOutcome;

// ZOL_HOME belongs to the whole process, and the runner may run checks on
// several threads: every check body holds this lock.
std::mutex ENV_LOCK;

// Owns one fresh directory for the length of a check. Copying is deleted because two owners would
// each remove the same path.
class TempHome {
 public:
  TempHome() {
    auto dir = platform::make_temp_dir();
    // A constructor that throws leaves no object behind, so the destructor does not run and no
    // path is removed.
    if (!dir) throw std::runtime_error("create temporary home: " + dir.error().message());
    path_ = std::move(*dir);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() { platform::remove_all(path_); }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

class HomeEnvGuard {
 public:
  // Reads the old value before overwriting it, and builds the guard only once the new value is in
  // place, so a failed set throws with nothing to undo. The guard can be returned although copying
  // is deleted, because the returned temporary is constructed directly in the caller's variable.
  static HomeEnvGuard set(const fs::path& home) {
    std::optional<std::string> previous;
    // A value that is not valid text cannot be put back; it counts as none.
    if (auto value = platform::get_env("ZOL_HOME")) previous = std::move(*value);
    // An absolute path keeps the value valid whatever the working directory is when the library
    // reads it.
    if (auto r = platform::set_env("ZOL_HOME", platform::path_to_utf8(fs::absolute(home))); !r) {
      throw std::runtime_error("set ZOL_HOME: " + r.error().message());
    }
    return HomeEnvGuard(std::move(previous));
  }
  HomeEnvGuard(const HomeEnvGuard&) = delete;
  HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;
  ~HomeEnvGuard() {
    // With no previous value the variable is removed, not set to an empty string, so that a later
    // reader again finds it unset.
    const auto r = previous_ ? platform::set_env("ZOL_HOME", *previous_) : platform::remove_env("ZOL_HOME");
    // A destructor must not throw, so a failed restore is recorded as a test failure instead.
    if (!r) ADD_FAILURE() << "restore ZOL_HOME: " << r.error().message();
  }

 private:
  explicit HomeEnvGuard(std::optional<std::string> previous) : previous_(std::move(previous)) {}
  std::optional<std::string> previous_;
};

fs::path perch_of(const fs::path& home, std::string_view owl_id) {
  return home / "owlery" / platform::path_from_utf8(owl_id);
}

// Lays out a perch on disk: the directory first, since both files go into it, then an empty
// "ready" file and info.json. Any step that fails throws and so ends the check.
void make_live_perch(const fs::path& home, std::string_view owl_id) {
  const fs::path perch = perch_of(home, owl_id);
  if (auto r = platform::create_directories(perch); !r) {
    throw std::runtime_error("create perch: " + r.error().message());
  }
  if (auto r = platform::write_file(perch / "ready", ""); !r) {
    throw std::runtime_error("write ready: " + r.error().message());
  }
  // This process's own pid names a process that is sure to be running for as long as the check
  // does.
  const std::uint32_t pid = platform::current_process_id();
  nlohmann::ordered_json info;
  info["owl_id"] = owl_id;
  info["started"] = "2026-05-27 00:00:00 PDT";
  info["pid"] = pid;
  info["parent_pid"] = pid;
  info["mode"] = "live";
  info["session_id"] = "test-session-live";
  info["state"] = "live";
  // Written out as an explicit array so that the file holds [] here; a default JSON value would be
  // written as null.
  info["project_history"] = nlohmann::ordered_json::array();
  if (auto r = platform::write_file(perch / "info.json", info.dump()); !r) {
    throw std::runtime_error("write info.json: " + r.error().message());
  }
}

// Takes no home, so HomeEnvGuard::set must have run first; otherwise the state would be saved in
// whatever home the environment names. Fields other than the state keep their defaults.
void write_sync_settings(SyncState state) {
  zol::sync_settings::SyncSettings settings;
  settings.state = state;
  if (auto r = zol::sync_settings::save_sync_settings(settings); !r) {
    throw std::runtime_error("write_sync_settings: " + r.error().message());
  }
}

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The first row of a query, with the connection it came from; the statement
// is finalized before the connection closes.
struct Row {
  Db db;
  // Must stay declared after db, because members are destroyed in reverse order. The other way
  // round, sqlite3_close would meet an unfinalized statement, return SQLITE_BUSY and leave the
  // connection open.
  Stmt stmt;
};

// Never creates spool.db: a probe must not leave behind what it looks for.
std::optional<Row> first_spool_row(const fs::path& home, std::string_view owl_id, const char* sql) {
  const fs::path file = perch_of(home, owl_id) / "spool.db";
  if (!platform::exists(file)) return std::nullopt;
  Row row;
  sqlite3* db = nullptr;
  const int open_rc = sqlite3_open(platform::path_to_utf8(file).c_str(), &db);
  row.db.reset(db);  // SQLite hands out a handle even when the open fails
  if (open_rc != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* stmt = nullptr;
  const int prepare_rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  row.stmt.reset(stmt);
  // A missing messages table already fails in the prepare, and the short circuit then keeps
  // sqlite3_step away from a null statement. On success the statement stays on its first row, so
  // callers can read columns for as long as they hold the Row.
  if (prepare_rc != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
  return row;
}

// COUNT(*) yields a row even for an empty table, so an empty result means that spool.db is absent
// or could not be queried; that counts as 0 too. Rows are counted whatever their delivered flag
// says.
std::int64_t spool_row_count(const fs::path& home, std::string_view owl_id) {
  const auto row = first_spool_row(home, owl_id, "SELECT COUNT(*) FROM messages WHERE from_id = 'ostrel-sync-prompt'");
  return row ? sqlite3_column_int64(row->stmt.get(), 0) : 0;
}

// The highest id is the newest row. The text is copied into a string before the Row goes out of
// scope, as SQLite's pointer dies with the statement.
std::optional<std::string> last_spool_body(const fs::path& home, std::string_view owl_id) {
  const auto row = first_spool_row(
      home, owl_id, "SELECT body FROM messages WHERE from_id = 'ostrel-sync-prompt' ORDER BY id DESC LIMIT 1");
  if (!row || sqlite3_column_type(row->stmt.get(), 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row->stmt.get(), 0));
  // The byte count is asked for after the text, so it measures the UTF-8 form, and passing it
  // keeps any NUL inside the body.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row->stmt.get(), 0)));
}

// True only when gh starts, can be waited for and exits with 0. Its output is discarded to keep
// the test log readable.
bool gh_available() {
  const std::string args[] = {"--version"};
  platform::SpawnOptions options;
  options.out = platform::Stdio::Null;
  options.err = platform::Stdio::Null;
  auto child = platform::spawn("gh", args, options);
  if (!child) return false;
  const auto status = child->wait();
  return status && *status == 0;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(SyncPromptRender, declined_fixture_delivers_nothing) {
  const std::lock_guard lock(ENV_LOCK);
  const TempHome home;
  // Declared after the lock and the home, so it is destroyed first: ZOL_HOME is restored, then the
  // directory is removed, then the lock is released.
  const auto guard = HomeEnvGuard::set(home.path());
  const std::string owl_id = "render-owl-declined";
  make_live_perch(home.path(), owl_id);
  write_sync_settings(SyncState::Declined);

  const RenderOutcome outcome = render_sync_prompt(owl_id);
  ASSERT_EQ(outcome, RenderOutcome::NotDelivered) << "Declined must NOT deliver";
  // Also holds when the render never created a spool.db.
  ASSERT_EQ(spool_row_count(home.path(), owl_id), 0) << "Declined state must enqueue ZERO ostrel-sync-prompt rows";
}

// Like the declined check, this one does not ask for gh first, since the expected outcome is the
// same with or without it.
TEST(SyncPromptRender, enabled_fixture_delivers_nothing) {
  const std::lock_guard lock(ENV_LOCK);
  const TempHome home;
  const auto guard = HomeEnvGuard::set(home.path());
  const std::string owl_id = "render-owl-enabled";
  make_live_perch(home.path(), owl_id);
  write_sync_settings(SyncState::Enabled);

  const RenderOutcome outcome = render_sync_prompt(owl_id);
  ASSERT_EQ(outcome, RenderOutcome::NotDelivered) << "Enabled must NOT deliver";
  ASSERT_EQ(spool_row_count(home.path(), owl_id), 0) << "Enabled state must enqueue ZERO ostrel-sync-prompt rows";
}

TEST(SyncPromptRender, unset_fixture_delivers_one_envelope_to_perch_spool) {
  if (!gh_available()) {
    std::cerr << "skip: gh not installed on test runner (Unset render path requires gh present)\n";
    // A plain return is reported as a pass, not as a skip; nothing has been built or locked yet.
    return;
  }
  const std::lock_guard lock(ENV_LOCK);
  const TempHome home;
  const auto guard = HomeEnvGuard::set(home.path());
  const std::string owl_id = "render-owl";
  make_live_perch(home.path(), owl_id);
  write_sync_settings(SyncState::Unset);

  // Shows that the row counted after the render was put there by it.
  ASSERT_EQ(spool_row_count(home.path(), owl_id), 0) << "precondition: spool must be empty before delivery";
  const RenderOutcome outcome = render_sync_prompt(owl_id);
  ASSERT_EQ(outcome, RenderOutcome::Delivered) << "Unset + gh present must Deliver";
  ASSERT_EQ(spool_row_count(home.path(), owl_id), 1)
      << "exactly one ostrel-sync-prompt spool row must land on the live perch";
  const std::optional<std::string> body = last_spool_body(home.path(), owl_id);
  // FAIL returns from the check, so body can be dereferenced below.
  if (!body) FAIL() << "ostrel-sync-prompt body must be present in the spool";
  ASSERT_TRUE(contains(*body, "<zol-ostrel-sync-prompt>"))
      << "body must carry the <zol-ostrel-sync-prompt> envelope; got: " << *body;
  ASSERT_TRUE(contains(*body, "<instructions>") && contains(*body, "</instructions>"))
      << "body must carry a self-contained <instructions> element; got: " << *body;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Returns 0 when every check passed and 1 otherwise, which becomes the exit status.
  return RUN_ALL_TESTS();
}
