// What leasing and acknowledging every waiting message costs, batch by batch
// (lease_messages with its default count and budget, then ack_leases of the
// batch, until a lease comes back empty), against the same work written
// straight on the SQLite C API, in two floors:
//
// raw-id, the library's work on a spool whose messages have their message
// ids (layout version 2): per lease the marker removed, a stat, the open with
// the same flags and pragmas and the read of the layout's version, BEGIN
// IMMEDIATE, the same scan of ids and sizes with the same stops, each row
// loaded by id with its message id into the same vector and its lease
// written with its holder, serial and reader, COMMIT, close; per
// acknowledgement the open again, BEGIN IMMEDIATE, the receipts past their
// retention pruned, each lease measured against its message's latest one,
// the message's receipt written (its message id, state, time and the
// lease's reader), its message id, row and lease deleted, the four PRAGMAs
// that size the free space, COMMIT, the incremental vacuum and, past 1 MiB
// freed, the WAL checkpoint, without a busy handler, close.
//
// raw, the same on a spool whose messages have no message id, with the
// statements of a reader that keeps no ids nor receipts (version 1): what
// the id costs by itself is raw-id against raw.
//
// On tmpfs, for 100 to 100,000 messages of 512 bytes, with no receipts kept
// before, or with 100,000 kept from earlier reads; every iteration refills
// the spool outside the timed region.
//
//   bench_lease [benchmark flags]
//   bench_lease --count lease|raw-id|raw MESSAGES [KEPT]   one pass, for callgrind

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <zol/message.hpp>
#include <zol/receipts.hpp>
#include <zol/spool.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "raw_spool.hpp"

namespace fs = std::filesystem;

namespace {

// Two benchmarks drain the same spool, one through the library and one through raw_lease and
// raw_ack on SQLite, so their times can be set side by side. Spool builds a throwaway home, and
// its refill puts the messages back while the timer is paused. Each iteration then leases a batch
// and acknowledges it until a lease comes back empty, and the messages counted must equal the
// number filled in. The raw functions share no connection: each opens and closes its own, so every
// batch pays for that.
const std::string kBody(512, 'b');

// Whether the floor keeps message ids and receipts (raw-id) or not (raw).
enum class Ids { With, Without };

constexpr const char* kScan =
    "SELECT m.id, octet_length(m.from_id) + octet_length(m.body), coalesce(l.receipts, 0) "
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id "
    "WHERE m.delivered = 0 AND m.deferred = 0 AND NOT (m.ttl_seconds > 0 AND m.created_at + m.ttl_seconds <= ?1) "
    "AND coalesce(l.dead, 0) = 0 AND coalesce(l.until_ms, 0) <= ?2 ORDER BY m.id";
constexpr const char* kLoadWithId =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER), mi.message_id "
    "FROM messages AS m LEFT JOIN message_ids AS mi ON mi.id = m.id WHERE m.id = ?1";
constexpr const char* kLoad =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER) "
    "FROM messages AS m WHERE m.id = ?1";
constexpr const char* kLeaseWithReader =
    "INSERT INTO leases (id, until_ms, receipts, dead, holder, serial, reader) VALUES (?1, ?2, 1, 0, ?3, 1, ?4) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1, holder = excluded.holder, "
    "serial = serial + 1, reader = excluded.reader RETURNING serial";
constexpr const char* kLease =
    "INSERT INTO leases (id, until_ms, receipts, dead, holder, serial) VALUES (?1, ?2, 1, 0, ?3, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = excluded.until_ms, receipts = receipts + 1, holder = excluded.holder, "
    "serial = serial + 1 RETURNING serial";
constexpr const char* kKill =
    "INSERT INTO leases (id, until_ms, receipts, dead) VALUES (?1, 0, ?2, 1) "
    "ON CONFLICT (id) DO UPDATE SET until_ms = 0, dead = 1";
constexpr const char* kLeaseState =
    "SELECT m.delivered, coalesce(l.serial, 0), coalesce(l.dead, 0), coalesce(l.until_ms, 0) "
    "FROM messages AS m LEFT JOIN leases AS l ON l.id = m.id WHERE m.id = ?1";
constexpr const char* kPruneReceipts = "DELETE FROM receipts WHERE at_ms < ?1";
constexpr const char* kWriteReceipt =
    "INSERT OR REPLACE INTO receipts (message_id, state, at_ms, reader) "
    "SELECT mi.message_id, 3, ?2, CASE WHEN ?3 THEN coalesce(l.reader, '') ELSE '' END "
    "FROM message_ids AS mi LEFT JOIN leases AS l ON l.id = mi.id WHERE mi.id = ?1";
constexpr const char* kDeleteId = "DELETE FROM message_ids WHERE id = ?1";
constexpr const char* kDeleteMessage = "DELETE FROM messages WHERE id = ?1";
constexpr const char* kDeleteLease = "DELETE FROM leases WHERE id = ?1";

// Wall clock, not steady: the values are stored in the file and compared with created_at, which
// counts from the same epoch.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A home of its own on tmpfs whose owl "bench-owl" has `rows` messages
// waiting, with their message ids or without, and `kept` receipts of
// messages read before.
class Spool {
 public:
  Spool(long rows, long kept, Ids ids) : rows_(rows), kept_(kept), ids_(ids) {
    static int counter = 0;
    home_ = fs::path("/dev/shm") / ("zol-bench-lease-" + std::to_string(zol::platform::current_process_id()) + "-" +
                                    std::to_string(counter++));
    perch_ = home_ / "owlery" / "bench-owl";
    (void)zol::platform::set_env("ZOL_HOME", home_.string());
    (void)zol::spool::enqueue("bench-owl", "s", kBody);  // the file, as the sending half makes it
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "DELETE FROM messages; DELETE FROM message_ids", nullptr, nullptr, nullptr);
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
  long kept() const { return kept_; }

  // The same number of messages waiting again, each with a fresh message id
  // (or none), the same number of receipts kept, the WAL folded in.
  void refill() const {
    sqlite3* db = nullptr;
    sqlite3_open((perch_ / "spool.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN; DELETE FROM receipts", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_stmt* id = nullptr;
    sqlite3_stmt* receipt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('s', ?1, ?2)", -1, &stmt, nullptr);
    sqlite3_prepare_v2(db, zol::bench::INSERT_MESSAGE_ID, -1, &id, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO receipts (message_id, state, at_ms, reader) VALUES (?1, 3, ?2, 'other')", -1,
                       &receipt, nullptr);
    const std::int64_t ms = now_ms();
    for (long i = 0; i < rows_; ++i) {
      sqlite3_bind_text(stmt, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, ms / 1000);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
      if (ids_ == Ids::Without) continue;
      const std::string message_id = zol::new_message_id();
      sqlite3_bind_int64(id, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(id, 2, message_id.data(), static_cast<int>(message_id.size()), SQLITE_TRANSIENT);
      sqlite3_step(id);
      sqlite3_reset(id);
    }
    for (long i = 0; i < kept_; ++i) {
      const std::string message_id = zol::new_message_id();
      sqlite3_bind_text(receipt, 1, message_id.data(), static_cast<int>(message_id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(receipt, 2, ms);
      sqlite3_step(receipt);
      sqlite3_reset(receipt);
    }
    sqlite3_finalize(stmt);
    sqlite3_finalize(id);
    sqlite3_finalize(receipt);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::FILE* marker = std::fopen((perch_ / ".has-messages").c_str(), "w");
    if (marker) std::fclose(marker);
  }

 private:
  long rows_;
  long kept_;
  Ids ids_;
  fs::path home_;
  fs::path perch_;
};

std::int64_t one_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

// The library's open of an existing spool for a write, on the C API: the
// layout's version read, which is the current one.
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
  ok = ok && one_int(db, "PRAGMA user_version") >= zol::bench::SPOOL_VERSION;
  if (!ok) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

[[gnu::noinline]] bool raw_lease(const fs::path& perch, Ids ids, std::vector<zol::spool::Message>& out) {
  out = {};
  ::unlink((perch / ".has-messages").c_str());
  sqlite3* db = raw_open(perch);
  if (!db) return false;
  bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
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
  if (ok && chosen.empty()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return true;
  }
  const bool with_ids = ids == Ids::With;
  sqlite3_stmt* load = nullptr;
  sqlite3_stmt* lease = nullptr;
  ok = ok && sqlite3_prepare_v2(db, with_ids ? kLoadWithId : kLoad, -1, &load, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, with_ids ? kLeaseWithReader : kLease, -1, &lease, nullptr) == SQLITE_OK;
  out.reserve(chosen.size());
  for (std::size_t i = 0; ok && i < chosen.size(); ++i) {
    sqlite3_bind_int64(load, 1, chosen[i]);
    if (sqlite3_step(load) == SQLITE_ROW) {
      zol::spool::Message m{sqlite3_column_int64(load, 0), column_text(load, 1), column_text(load, 2),
                            sqlite3_column_int64(load, 3)};
      if (with_ids) m.message_id = column_text(load, 4);
      out.push_back(std::move(m));
    }
    sqlite3_reset(load);
    sqlite3_bind_int64(lease, 1, chosen[i]);
    sqlite3_bind_int64(lease, 2, ms + 3600 * 1000);
    sqlite3_bind_int64(lease, 3, 0);
    if (with_ids) sqlite3_bind_text(lease, 4, "other", 5, SQLITE_STATIC);
    ok = sqlite3_step(lease) == SQLITE_ROW;
    const std::int64_t serial = sqlite3_column_int64(lease, 0);
    sqlite3_reset(lease);
    if (ok && !out.empty() && out.back().id == chosen[i]) {
      out.back().lease = std::to_string(chosen[i]) + ":" + std::to_string(serial);
    }
  }
  sqlite3_finalize(load);
  sqlite3_finalize(lease);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  if (more) {
    std::FILE* marker = std::fopen((perch / ".has-messages").c_str(), "w");
    if (marker) std::fclose(marker);
  }
  return ok;
}

struct Name {
  std::int64_t id = 0;
  std::int64_t serial = 0;
};

bool parse(std::string_view text, Name& name) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto id = std::from_chars(text.data(), text.data() + colon, name.id);
  const auto serial = std::from_chars(text.data() + colon + 1, text.data() + text.size(), name.serial);
  return id.ec == std::errc{} && serial.ec == std::errc{} && serial.ptr == text.data() + text.size();
}

// The acknowledgement of leases; false when one of them was not the
// message's latest, which never happens here.
[[gnu::noinline]] bool raw_ack(const fs::path& perch, Ids ids, const std::vector<std::string>& leases) {
  std::vector<Name> names(leases.size());
  for (std::size_t i = 0; i < leases.size(); ++i) {
    if (!parse(leases[i], names[i])) return false;
  }
  sqlite3* db = raw_open(perch);
  if (!db) return false;
  const bool with_ids = ids == Ids::With;
  bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* state = nullptr;
  sqlite3_stmt* prune = nullptr;
  sqlite3_stmt* receipt = nullptr;
  sqlite3_stmt* drop_id = nullptr;
  sqlite3_stmt* drop = nullptr;
  sqlite3_stmt* drop_lease = nullptr;
  const std::int64_t ms = now_ms();
  ok = ok && sqlite3_prepare_v2(db, kLeaseState, -1, &state, nullptr) == SQLITE_OK;
  if (with_ids) {
    ok = ok && sqlite3_prepare_v2(db, kPruneReceipts, -1, &prune, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(
          prune, 1, ms - std::chrono::duration_cast<std::chrono::milliseconds>(zol::spool::RECEIPT_RETENTION).count());
      ok = sqlite3_step(prune) == SQLITE_DONE;
    }
    ok = ok && sqlite3_prepare_v2(db, kWriteReceipt, -1, &receipt, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, kDeleteId, -1, &drop_id, nullptr) == SQLITE_OK;
  }
  ok = ok && sqlite3_prepare_v2(db, kDeleteMessage, -1, &drop, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kDeleteLease, -1, &drop_lease, nullptr) == SQLITE_OK;
  for (std::size_t i = 0; ok && i < names.size(); ++i) {
    sqlite3_bind_int64(state, 1, names[i].id);
    const bool found = sqlite3_step(state) == SQLITE_ROW;
    const bool latest =
        found && sqlite3_column_int64(state, 0) == 0 && sqlite3_column_int64(state, 1) == names[i].serial;
    sqlite3_reset(state);
    if (!latest) {
      ok = false;
      break;
    }
    if (with_ids) {
      sqlite3_bind_int64(receipt, 1, names[i].id);
      sqlite3_bind_int64(receipt, 2, ms);
      sqlite3_bind_int64(receipt, 3, 1);
      ok = ok && sqlite3_step(receipt) == SQLITE_DONE;
      sqlite3_reset(receipt);
      sqlite3_bind_int64(drop_id, 1, names[i].id);
      ok = ok && sqlite3_step(drop_id) == SQLITE_DONE;
      sqlite3_reset(drop_id);
    }
    for (sqlite3_stmt* s : {drop, drop_lease}) {
      sqlite3_bind_int64(s, 1, names[i].id);
      ok = ok && sqlite3_step(s) == SQLITE_DONE;
      sqlite3_reset(s);
    }
  }
  for (sqlite3_stmt* s : {state, prune, receipt, drop_id, drop, drop_lease}) sqlite3_finalize(s);
  (void)one_int(db, "PRAGMA page_count");
  const std::int64_t free_pages = one_int(db, "PRAGMA freelist_count");
  const std::int64_t page_size = one_int(db, "PRAGMA page_size");
  const std::int64_t auto_vacuum = one_int(db, "PRAGMA auto_vacuum");
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && free_pages > 0 && auto_vacuum == 2) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
    if (free_pages * page_size >= (1 << 20)) {
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close_v2(db);
  return ok;
}

// Every waiting message leased and acknowledged, batch by batch; how many.
long library_pass() {
  long done = 0;
  for (;;) {
    auto batch = zol::spool::lease_messages("bench-owl", std::chrono::hours(1));
    if (!batch) return -1;
    if (batch->empty()) return done;
    std::vector<std::string> leases;
    leases.reserve(batch->size());
    for (const auto& m : *batch) leases.push_back(m.lease);
    auto stale = zol::spool::ack_leases("bench-owl", leases);
    if (!stale || !stale->empty()) return -1;
    done += static_cast<long>(batch->size());
  }
}

long raw_pass(const Spool& spool, Ids ids) {
  std::vector<zol::spool::Message> batch;
  std::vector<std::string> leases;
  long done = 0;
  for (;;) {
    if (!raw_lease(spool.perch(), ids, batch)) return -1;
    if (batch.empty()) return done;
    leases.clear();
    for (auto& m : batch) leases.push_back(std::move(m.lease));
    if (!raw_ack(spool.perch(), ids, leases)) return -1;
    done += static_cast<long>(batch.size());
  }
}

// What the pass left: no message waits, and (with ids) one receipt for
// each message read besides those kept before.
bool left_as_read(const Spool& spool, Ids ids) {
  sqlite3* db = nullptr;
  sqlite3_open((spool.perch() / "spool.db").c_str(), &db);
  const bool ok = one_int(db, "SELECT count(*) FROM messages") == 0 &&
                  one_int(db, "SELECT count(*) FROM message_ids") == 0 &&
                  one_int(db, "SELECT count(*) FROM receipts WHERE reader = 'other'") ==
                      spool.kept() + (ids == Ids::With ? spool.rows() : 0);
  sqlite3_close(db);
  return ok;
}

void run(benchmark::State& state, Ids ids, bool library) {
  const Spool spool(state.range(0), state.range(1), ids);
  for (auto _ : state) {
    state.PauseTiming();
    spool.refill();
    state.ResumeTiming();
    const long done = library ? library_pass() : raw_pass(spool, ids);
    if (done != spool.rows()) state.SkipWithError("not every message came out once");
    state.PauseTiming();
    if (!left_as_read(spool, ids)) state.SkipWithError("the spool is not as a reader leaves it");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * spool.rows());
  state.SetLabel(std::to_string(spool.rows()) + " messages, " + std::to_string(spool.kept()) + " receipts kept");
}

void BM_LeaseAck(benchmark::State& state) { run(state, Ids::With, true); }
void BM_RawLeaseAckId(benchmark::State& state) { run(state, Ids::With, false); }
void BM_RawLeaseAck(benchmark::State& state) { run(state, Ids::Without, false); }

// Messages, receipts kept before.
void sizes(benchmark::internal::Benchmark* b) {
  for (const long rows : {100, 1000, 10000, 100000}) b->Args({rows, 0});
  b->Args({1000, 100000});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_LeaseAck)->Apply(sizes);
BENCHMARK(BM_RawLeaseAckId)->Apply(sizes);
BENCHMARK(BM_RawLeaseAck)->Apply(sizes);

// One refill and one pass, for callgrind's --toggle-collect on the pass.
[[gnu::noinline]] long counted_pass(const Spool& spool, std::string_view kind) {
  return kind == "lease" ? library_pass() : raw_pass(spool, kind == "raw" ? Ids::Without : Ids::With);
}

int count_run(std::string_view kind, long rows, long kept) {
  const Spool spool(rows, kept, kind == "raw" ? Ids::Without : Ids::With);
  spool.refill();
  const long done = counted_pass(spool, kind);
  const bool ok = done == rows && left_as_read(spool, kind == "raw" ? Ids::Without : Ids::With);
  std::printf("%s: %ld messages, %ld receipts kept: %s\n", std::string(kind).c_str(), rows, kept,
              ok ? "all read once" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--count") {
    return count_run(argv[2], std::atol(argv[3]), argc > 4 ? std::atol(argv[4]) : 0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
