// What one take_messages costs against the same work written straight on
// the SQLite C API (open with the same flags and pragmas, the look for the
// table, the two ALTER TABLE, BEGIN IMMEDIATE, the same SELECT copied into
// the same vector of structs, the same UPDATE, COMMIT, close, and the
// marker removed first), on tmpfs, for spools of 100 to 100,000 waiting
// rows. Every iteration starts from the same spool: the rows are made
// undelivered again outside the timed region.
//
//   bench_drain [benchmark flags]
//   bench_drain --count take|raw ROWS N   N takes of ROWS rows, for callgrind

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <zol/spool.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBody(512, 'b');

constexpr const char* kPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) FROM messages "
    "WHERE delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds <= ?1) "
    "ORDER BY id";
constexpr const char* kTakePending =
    "UPDATE messages SET delivered = 1 "
    "WHERE delivered = 0 AND deferred = 0 AND NOT (ttl_seconds > 0 AND created_at + ttl_seconds <= ?1)";

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A home of its own on tmpfs whose owl "bench-owl" has `rows` rows waiting.
class Spool {
 public:
  explicit Spool(long rows) : rows_(rows) {
    static int counter = 0;
    home_ = fs::path("/dev/shm") / ("zol-bench-drain-" + std::to_string(zol::platform::current_process_id()) + "-" +
                                    std::to_string(counter++));
    perch_ = home_ / "owlery" / "bench-owl";
    (void)zol::platform::set_env("ZOL_HOME", home_.string());
    (void)zol::spool::enqueue("bench-owl", "s", kBody);  // the table, as the sending half makes it
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('s', ?1, ?2)", -1, &stmt, nullptr);
    const std::int64_t now = now_secs();
    for (long i = 1; i < rows; ++i) {
      sqlite3_bind_text(stmt, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, now);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  const fs::path& perch() const { return perch_; }
  long rows() const { return rows_; }

  // Every row waiting again, the marker back, the WAL folded in: each
  // iteration finds the same files.
  void refill() const {
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "UPDATE messages SET delivered = 0; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::FILE* marker = std::fopen((perch_ / ".has-messages").c_str(), "w");
    if (marker) std::fclose(marker);
  }

 private:
  long rows_;
  fs::path home_;
  fs::path perch_;
};

// The library's take_messages, straight on the C API, the perch known.
bool raw_take(const fs::path& perch, std::vector<zol::spool::Message>& out) {
  out.clear();
  ::unlink((perch / ".has-messages").c_str());
  struct stat st {};
  const std::string file = (perch / "spool.db").string();
  if (::stat(file.c_str(), &st) != 0) return true;
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (ok && sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    ok = sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  }
  sqlite3_finalize(stmt);
  ok = ok && sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr) == SQLITE_OK;
  stmt = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'", -1, &stmt,
                          nullptr) == SQLITE_OK &&
       sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  if (ok) {
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
  }
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::int64_t now = now_secs();
  stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kPending, -1, &stmt, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(stmt, 1, now);
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto text = [stmt](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      };
      out.push_back({sqlite3_column_int64(stmt, 0), text(1), text(2), sqlite3_column_int64(stmt, 3)});
    }
    ok = rc == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kTakePending, -1, &stmt, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(stmt, 1, now);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  return ok;
}

void report(benchmark::State& state, const Spool& spool) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * spool.rows());
  state.SetLabel(std::to_string(spool.rows()) + " rows");
}

void BM_TakeMessages(benchmark::State& state) {
  const Spool spool(state.range(0));
  std::expected<std::vector<zol::spool::Message>, zol::Error> taken;
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    taken = {};  // the old rows are freed outside the timed region, as below
    state.ResumeTiming();
    taken = zol::spool::take_messages("bench-owl");
    if (!taken || static_cast<long>(taken->size()) != spool.rows()) state.SkipWithError("take failed");
    benchmark::DoNotOptimize(taken);
  }
  report(state, spool);
}

void BM_RawTake(benchmark::State& state) {
  const Spool spool(state.range(0));
  std::vector<zol::spool::Message> taken;
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    taken = {};  // the library hands out a new vector every time
    state.ResumeTiming();
    if (!raw_take(spool.perch(), taken) || static_cast<long>(taken.size()) != spool.rows()) {
      state.SkipWithError("raw take failed");
    }
    benchmark::DoNotOptimize(taken);
  }
  report(state, spool);
}

// The at-least-once path: pending_messages, then mark_delivered of every id
// (one UPDATE a row, on one prepared statement, in one transaction).
void BM_PendingThenMark(benchmark::State& state) {
  const Spool spool(state.range(0));
  std::expected<std::vector<zol::spool::Message>, zol::Error> pending;
  std::vector<std::int64_t> ids;
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    pending = {};
    ids = {};
    state.ResumeTiming();
    pending = zol::spool::pending_messages("bench-owl");
    if (!pending || static_cast<long>(pending->size()) != spool.rows()) state.SkipWithError("pending failed");
    for (const auto& m : pending.value_or(std::vector<zol::spool::Message>{})) ids.push_back(m.id);
    if (!zol::spool::mark_delivered("bench-owl", ids)) state.SkipWithError("mark failed");
  }
  report(state, spool);
}

BENCHMARK(BM_TakeMessages)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTake)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PendingThenMark)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One spool of `rows` rows taken `n` times, each from a refill, without the
// benchmark loop: for counting instructions with callgrind.
int count_run(std::string_view kind, long rows, long n) {
  const Spool spool(rows);
  int failures = 0;
  std::vector<zol::spool::Message> raw;
  for (long i = 0; i < n; ++i) {
    spool.refill();
    const bool ok = kind == "raw" ? raw_take(spool.perch(), raw) && static_cast<long>(raw.size()) == rows
                                  : zol::spool::take_messages("bench-owl").value_or(raw).size() ==
                                        static_cast<std::size_t>(rows);
    failures += ok ? 0 : 1;
  }
  std::printf("%s: %ld takes of %ld rows, %d failed\n", std::string(kind).c_str(), n, rows, failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--count") {
    return count_run(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
