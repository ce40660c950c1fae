// What leasing and acknowledging every waiting message costs, batch by batch
// (lease_messages with its default count and budget, then ack_messages of
// the batch, until a lease comes back empty), against the same work written
// straight on the SQLite C API: per lease the marker removed, a stat, the
// open with the same flags and pragmas, the look for the table and the two
// ALTER TABLE, BEGIN IMMEDIATE, the CREATE TABLE IF NOT EXISTS of the
// leases, the same scan of ids and sizes with the same stops, each row
// loaded by id into the same vector and its lease written, COMMIT, close;
// per acknowledgement the open again, the look for the leases table, BEGIN
// IMMEDIATE, the two DELETEs a message, the four PRAGMAs that size the free
// space, COMMIT, the incremental vacuum and, past 1 MiB freed, the WAL
// checkpoint, without a busy handler, close. On tmpfs, for 100 to 100,000
// messages of 512 bytes; every iteration refills the spool outside the
// timed region.
//
//   bench_lease [benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <zol/spool.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "raw_spool.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBody(512, 'b');

constexpr const char* kScan =
    "SELECT m.id, octet_length(m.from_id) + octet_length(m.body), coalesce(l.receipts, 0) "
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id "
    "WHERE m.delivered = 0 AND m.deferred = 0 AND NOT (m.ttl_seconds > 0 AND m.created_at + m.ttl_seconds <= ?1) "
    "AND coalesce(l.dead, 0) = 0 AND coalesce(l.until_ms, 0) <= ?2 ORDER BY m.id";
constexpr const char* kLoad =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) FROM messages WHERE id = ?1";
constexpr const char* kLease =
    "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, ?2, 1, 0) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1";
constexpr const char* kKill =
    "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, 0, ?2, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = 0, dead = 1";
constexpr const char* kCreateLeases = zol::bench::CREATE_LEASES;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A home of its own on tmpfs whose owl "bench-owl" has `rows` messages waiting.
class Spool {
 public:
  explicit Spool(long rows) : rows_(rows) {
    static int counter = 0;
    home_ = fs::path("/dev/shm") / ("zol-bench-lease-" + std::to_string(zol::platform::current_process_id()) + "-" +
                                    std::to_string(counter++));
    perch_ = home_ / "owlery" / "bench-owl";
    (void)zol::platform::set_env("ZOL_HOME", home_.string());
    (void)zol::spool::enqueue("bench-owl", "s", kBody);  // the file, as the sending half makes it
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "DELETE FROM messages", nullptr, nullptr, nullptr);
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

  // The same number of messages waiting again, the WAL folded in.
  void refill() const {
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('s', ?1, ?2)", -1, &stmt, nullptr);
    const std::int64_t now = now_ms() / 1000;
    for (long i = 0; i < rows_; ++i) {
      sqlite3_bind_text(stmt, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, now);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::FILE* marker = std::fopen((perch_ / ".has-messages").c_str(), "w");
    if (marker) std::fclose(marker);
  }

 private:
  long rows_;
  fs::path home_;
  fs::path perch_;
};

// The library's open of an existing spool, on the C API.
sqlite3* raw_open(const fs::path& perch) {
  const std::string file = (perch / "spool.db").string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW &&
            sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
  sqlite3_finalize(stmt);
  ok = ok && sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr) == SQLITE_OK;
  stmt = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE", -1,
                          &stmt, nullptr) == SQLITE_OK &&
       sqlite3_bind_text(stmt, 1, "messages", -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  if (ok) {
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
  }
  if (!ok) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

std::int64_t pragma(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

[[gnu::noinline]] bool raw_lease(const fs::path& perch, std::vector<zol::spool::Message>& out) {
  out = {};
  ::unlink((perch / ".has-messages").c_str());
  sqlite3* db = raw_open(perch);
  if (!db) return false;
  bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, kCreateLeases, nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::int64_t ms = now_ms();
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* kill = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kScan, -1, &scan, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kKill, -1, &kill, nullptr) == SQLITE_OK;
  std::vector<std::int64_t> chosen;
  bool more = false;
  if (ok) {
    sqlite3_bind_int64(scan, 1, ms / 1000);
    sqlite3_bind_int64(scan, 2, ms);
    std::size_t bytes = 0;
    int rc = 0;
    while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(scan, 0);
      const auto size = static_cast<std::size_t>(sqlite3_column_int64(scan, 1));
      const std::int64_t receipts = sqlite3_column_int64(scan, 2);
      if (receipts >= zol::spool::MAX_RECEIPTS) {
        sqlite3_bind_int64(kill, 1, id);
        sqlite3_bind_int64(kill, 2, receipts);
        ok = ok && sqlite3_step(kill) == SQLITE_DONE;
        sqlite3_reset(kill);
        continue;
      }
      if (chosen.size() == zol::spool::LEASE_MAX_COUNT ||
          (!chosen.empty() && (bytes > zol::spool::LEASE_MAX_BYTES || size > zol::spool::LEASE_MAX_BYTES - bytes))) {
        more = true;
        break;
      }
      chosen.push_back(id);
      bytes += size;
    }
    ok = ok && (rc == SQLITE_DONE || more);
  }
  sqlite3_finalize(scan);
  sqlite3_finalize(kill);
  sqlite3_stmt* load = nullptr;
  sqlite3_stmt* lease = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kLoad, -1, &load, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kLease, -1, &lease, nullptr) == SQLITE_OK;
  out.reserve(chosen.size());
  for (std::size_t i = 0; ok && i < chosen.size(); ++i) {
    sqlite3_bind_int64(load, 1, chosen[i]);
    if (sqlite3_step(load) == SQLITE_ROW) {
      const auto text = [load](int column) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(load, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(load, column)));
      };
      out.push_back({sqlite3_column_int64(load, 0), text(1), text(2), sqlite3_column_int64(load, 3)});
    }
    sqlite3_reset(load);
    sqlite3_bind_int64(lease, 1, chosen[i]);
    sqlite3_bind_int64(lease, 2, ms + 3600 * 1000);
    ok = sqlite3_step(lease) == SQLITE_DONE;
    sqlite3_reset(lease);
  }
  sqlite3_finalize(load);
  sqlite3_finalize(lease);
  ok = ok && sqlite3_exec(db, chosen.empty() ? "ROLLBACK" : "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  if (more) {
    std::FILE* marker = std::fopen((perch / ".has-messages").c_str(), "w");
    if (marker) std::fclose(marker);
  }
  return ok;
}

[[gnu::noinline]] bool raw_ack(const fs::path& perch, const std::vector<zol::spool::Message>& messages) {
  sqlite3* db = raw_open(perch);
  if (!db) return false;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 1, "leases", -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* drop = nullptr;
  sqlite3_stmt* drop_lease = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "DELETE FROM messages WHERE id = ?1", -1, &drop, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "DELETE FROM leases WHERE id = ?1", -1, &drop_lease, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < messages.size(); ++i) {
    for (sqlite3_stmt* s : {drop, drop_lease}) {
      sqlite3_bind_int64(s, 1, messages[i].id);
      ok = ok && sqlite3_step(s) == SQLITE_DONE;
      sqlite3_reset(s);
    }
  }
  sqlite3_finalize(drop);
  sqlite3_finalize(drop_lease);
  const std::int64_t free_pages = pragma(db, "PRAGMA freelist_count");
  (void)pragma(db, "PRAGMA page_count");
  const std::int64_t page_size = pragma(db, "PRAGMA page_size");
  (void)pragma(db, "PRAGMA auto_vacuum");
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && free_pages > 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
    if (free_pages * page_size >= (1 << 20)) {
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close_v2(db);
  return ok;
}

void report(benchmark::State& state, const Spool& spool) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * spool.rows());
  state.SetLabel(std::to_string(spool.rows()) + " messages");
}

void BM_LeaseAck(benchmark::State& state) {
  const Spool spool(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    state.ResumeTiming();
    long done = 0;
    for (;;) {
      auto batch = zol::spool::lease_messages("bench-owl", std::chrono::hours(1));
      if (!batch) {
        state.SkipWithError("lease failed");
        break;
      }
      if (batch->empty()) break;
      std::vector<std::string> leases;
      leases.reserve(batch->size());
      for (const auto& m : *batch) leases.push_back(m.lease);
      if (!zol::spool::ack_leases("bench-owl", leases)) state.SkipWithError("ack failed");
      done += static_cast<long>(batch->size());
    }
    if (done != spool.rows()) state.SkipWithError("not every message came out once");
  }
  report(state, spool);
}

void BM_RawLeaseAck(benchmark::State& state) {
  const Spool spool(state.range(0));
  std::vector<zol::spool::Message> batch;
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    state.ResumeTiming();
    long done = 0;
    for (;;) {
      if (!raw_lease(spool.perch(), batch)) {
        state.SkipWithError("raw lease failed");
        break;
      }
      if (batch.empty()) break;
      if (!raw_ack(spool.perch(), batch)) state.SkipWithError("raw ack failed");
      done += static_cast<long>(batch.size());
    }
    if (done != spool.rows()) state.SkipWithError("not every message came out once");
  }
  report(state, spool);
}

BENCHMARK(BM_LeaseAck)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLeaseAck)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
