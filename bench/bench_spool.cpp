// The cost of one enqueue against the same statements written directly on
// the SQLite C API, on tmpfs (where SQLite's own work dominates) and on disk
// (where fsync does), and on a small spool against a large one.
//
//   bench_spool [benchmark flags]
//   bench_spool --count enqueue|raw|raw-id shm|disk N   N operations, for strace -c
//   bench_spool --interleaved shm|disk N                N of each, in turns, timed one by one
//
// raw is the statement sequence of a writer that stores no message id;
// raw-id the same work as enqueue's: that row and its message id in one
// transaction.
//
// The disk directory is $ZOL_BENCH_DISK, else the system's temporary one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <zol/message.hpp>
#include <zol/spool.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "raw_spool.hpp"

namespace fs = std::filesystem;

namespace {

// Times enqueues into a SQLite spool, through the library and through raw_enqueue. Each run builds
// a Spool, which makes a unique directory, points ZOL_HOME at it and creates the database with one
// raw_enqueue before timing starts, adding filler rows if asked. main hands over to the benchmark
// library or, with --count, to a plain loop whose exit status reports failures. No rows are
// deleted between iterations, so a spool grows while it is measured.
constexpr std::string_view kSender = "ostrel-sync-prompt";
const std::string kBody(512, 'b');

constexpr const char* kCreateTable = zol::bench::CREATE_MESSAGES;

// A fresh directory below the medium's root, removed at exit.
class BenchDir {
 public:
  // Any medium other than "disk" means /dev/shm. An empty ZOL_BENCH_DISK counts as unset.
  explicit BenchDir(std::string_view medium) {
    fs::path root = "/dev/shm";
    if (medium == "disk") {
      const char* env = std::getenv("ZOL_BENCH_DISK");
      root = env && *env ? fs::path(env) : fs::temp_directory_path();
    }
    static int counter = 0;
    // The process id separates concurrent runs and the counter separates directories within one:
    // the third in process 4321 is zol-bench-4321-2.
    path_ =
        root / ("zol-bench-" + std::to_string(zol::platform::current_process_id()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The floor of one enqueue into an existing spool, straight on the C API,
// with the perch path already known: the open, the WAL and busy pragmas,
// CREATE TABLE IF NOT EXISTS (what a writer that counts no versions needs to
// know the table is there), the insert and the marker. With a message id,
// the insert and the id's row in one BEGIN IMMEDIATE transaction.
bool raw_enqueue(const fs::path& perch, std::string_view sender, std::string_view body,
                 std::string_view message_id = {}) {
  struct stat st {};
  if (::stat(perch.c_str(), &st) != 0) fs::create_directories(perch);
  sqlite3* db = nullptr;
  const std::string file = (perch / "spool.db").string();
  bool ok = sqlite3_open_v2(file.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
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
  ok = ok && sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const bool with_id = !message_id.empty();
  ok = ok && (!with_id || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
  stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                "VALUES (?1, ?2, ?3, ?4, 0)",
                                -1, &stmt, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text64(stmt, 1, sender.data(), sender.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 2, body.data(), body.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 3, now);
    sqlite3_bind_int64(stmt, 4, 0);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  if (with_id) {
    stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO message_ids (id, message_id) VALUES (?1, ?2)", -1, &stmt, nullptr) ==
                   SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(stmt, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text64(stmt, 2, message_id.data(), message_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (ok) {
    const int fd = ::open((perch / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  sqlite3_close_v2(db);
  return ok;
}

// A home of its own whose owl "bench-owl" already has a spool of `rows` rows.
struct Spool {
  BenchDir dir;
  fs::path perch;
  explicit Spool(std::string_view medium, long rows = 1) : dir(medium), perch(dir.path() / "owlery" / "bench-owl") {
    (void)zol::platform::set_env("ZOL_HOME", dir.path().string());
    // Made by the library, so that both sides open a file of its layout
    // (both tables), whose schema every open reads.
    if (!zol::spool::enqueue("bench-owl", kSender, kBody)) std::fprintf(stderr, "could not make the spool\n");
    if (rows <= 1) return;
    sqlite3* db = nullptr;
    sqlite3_open((perch / "spool.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('s', ?1, 0)", -1, &stmt, nullptr);
    for (long i = 1; i < rows; ++i) {
      sqlite3_bind_text(stmt, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

const char* medium_of(const benchmark::State& state) { return state.range(0) == 0 ? "shm" : "disk"; }

void BM_Enqueue(benchmark::State& state) {
  Spool spool(medium_of(state));
  for (auto _ : state) {
    // The library finds the spool through ZOL_HOME and this name, which must match the last part
    // of Spool's perch.
    if (!zol::spool::enqueue("bench-owl", kSender, kBody)) state.SkipWithError("enqueue failed");
  }
  state.SetLabel(medium_of(state));
}

void BM_RawSqlite(benchmark::State& state) {
  Spool spool(medium_of(state));
  for (auto _ : state) {
    if (!raw_enqueue(spool.perch, kSender, kBody)) state.SkipWithError("raw enqueue failed");
  }
  state.SetLabel(medium_of(state));
}

void BM_EnqueueOnRows(benchmark::State& state) {
  // Filled outside the timed loop; the row count is the starting size.
  Spool spool(medium_of(state), static_cast<long>(state.range(1)));
  for (auto _ : state) {
    if (!zol::spool::enqueue("bench-owl", kSender, kBody)) state.SkipWithError("enqueue failed");
  }
  state.SetLabel(std::string(medium_of(state)) + ", " + std::to_string(state.range(1)) + " rows");
}

// Arg 0: tmpfs, 1: disk.
BENCHMARK(BM_Enqueue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// The first argument is the medium, the second the rows present at the start.
BENCHMARK(BM_EnqueueOnRows)
    ->Args({0, 10})
    ->Args({0, 100000})
    ->Args({1, 10})
    ->Args({1, 100000})
    ->Unit(benchmark::kMicrosecond);

int count_run(std::string_view kind, std::string_view medium, long n) {
  Spool spool(medium);
  int failures = 0;
  for (long i = 0; i < n; ++i) {
    const bool ok = kind == "raw"      ? raw_enqueue(spool.perch, kSender, kBody)
                    : kind == "raw-id" ? raw_enqueue(spool.perch, kSender, kBody, zol::new_message_id())
                                       : static_cast<bool>(zol::spool::enqueue("bench-owl", kSender, kBody));
    failures += ok ? 0 : 1;
  }
  std::printf("%s on %s: %ld operations, %d failed\n", std::string(kind).c_str(), std::string(medium).c_str(), n,
              failures);
  return failures == 0 ? 0 : 1;
}

// Enqueue and both floors in turns on one spool each, every call timed: a
// load that comes and goes falls on all alike. Prints the medians and their
// ratios.
int interleaved_run(std::string_view medium, long n) {
  Spool raw(medium);
  Spool raw_id(medium);
  Spool library(medium);  // its home is the one ZOL_HOME names
  std::vector<double> lib_us, raw_us, raw_id_us;
  int failures = 0;
  const auto timed = [](auto&& op, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = op();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  for (long i = 0; i < n; ++i) {
    // Which goes first turns too.
    for (int turn = 0; turn < 3; ++turn) {
      switch ((turn + i) % 3) {
        case 0:
          failures +=
              timed([] { return static_cast<bool>(zol::spool::enqueue("bench-owl", kSender, kBody)); }, lib_us) ? 0 : 1;
          break;
        case 1:
          failures += timed([&] { return raw_enqueue(raw.perch, kSender, kBody); }, raw_us) ? 0 : 1;
          break;
        default:
          failures += timed([&] { return raw_enqueue(raw_id.perch, kSender, kBody, zol::new_message_id()); }, raw_id_us)
                          ? 0
                          : 1;
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double lib = median(lib_us), floor = median(raw_us), floor_id = median(raw_id_us);
  std::printf(
      "%s, %ld each, interleaved: enqueue %.1f us, raw-id %.1f us, raw %.1f us; enqueue / raw-id %.3f, "
      "enqueue / raw %.3f, raw-id / raw %.3f; %d failed\n",
      std::string(medium).c_str(), n, lib, floor_id, floor, lib / floor_id, lib / floor, floor_id / floor, failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--count") return count_run(argv[2], argv[3], std::atol(argv[4]));
  if (argc == 4 && std::string_view(argv[1]) == "--interleaved") return interleaved_run(argv[2], std::atol(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
