// Many processes writing one spool at once, timed per call: how long the
// unluckiest caller waits for the lock, and whether anything is lost.
//
//   bench_contention crowd [senders [each]]     senders × each enqueues into one
//                                               spool, a reader counting beside them
//   bench_contention rounds [senders [rounds]]  each round every sender enqueues
//                                               one message into a fresh spool
//   bench_contention registry [children [rounds]]  the same with delete_agent on
//                                               a fresh registry
//
// One line of figures per run; exit status 1 when a call failed or a row is
// missing. The home is a fresh directory below $ZOL_BENCH_DIR, else below the
// system's temporary directory (on this machine a disk, as for the tests).

#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zol/registry.hpp>
#include <zol/spool.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxChildren = 64;
constexpr int kMaxCalls = 4096;  // per child

// Lives in memory shared by the parent and its forked children.
struct Shared {
  pthread_barrier_t barrier;
  std::atomic<bool> stop;
  std::atomic<long long> reader_last;
  std::atomic<int> reader_fault;  // 1: count shrank, 2: read failed with corruption
  struct Child {
    int failures;
    char first_error[160];
    float latency_ms[kMaxCalls];
  } child[kMaxChildren];
};

Shared* make_shared_block(int parties) {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  auto* shared = new (p) Shared{};
  pthread_barrierattr_t attr;
  pthread_barrierattr_init(&attr);
  pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(&shared->barrier, &attr, static_cast<unsigned>(parties));
  pthread_barrierattr_destroy(&attr);
  return shared;
}

fs::path fresh_home() {
  const char* env = std::getenv("ZOL_BENCH_DIR");
  const fs::path root = env && *env ? fs::path(env) : fs::temp_directory_path();
  static int counter = 0;
  fs::path home = root / ("zol-contention-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(home / "owlery");
  setenv("ZOL_HOME", home.c_str(), 1);
  return home;
}

// One timed call; a failure keeps its first message.
template <typename Call>
void timed(Shared::Child& me, int slot, Call call) {
  const auto start = Clock::now();
  const auto result = call();
  me.latency_ms[slot] = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
  if (!result && me.failures++ == 0) {
    std::snprintf(me.first_error, sizeof me.first_error, "%s", result.error().message().c_str());
  }
}

long long count_rows(const fs::path& file, int* last_rc) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    *last_rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &stmt, nullptr);
    if (*last_rc == SQLITE_OK && (*last_rc = sqlite3_step(stmt)) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return n;
}

void reader_main(Shared* shared, const fs::path& file) {
  pthread_barrier_wait(&shared->barrier);
  auto read_once = [&] {
    int rc = SQLITE_OK;
    const long long n = count_rows(file, &rc);
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) shared->reader_fault = 2;
    if (n < 0) return;
    if (n < shared->reader_last) shared->reader_fault = 1;
    shared->reader_last = n;
  };
  while (!shared->stop) {
    read_once();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  read_once();
}

struct Figures {
  int calls = 0;
  int failures = 0;
  float worst_ms = 0;
  float p99_ms = 0;
  float median_ms = 0;
  std::string first_error;
};

Figures gather(const Shared* shared, int children, int calls_each) {
  Figures f;
  std::vector<float> all;
  for (int c = 0; c < children; ++c) {
    const auto& child = shared->child[c];
    f.failures += child.failures;
    if (child.failures && f.first_error.empty()) f.first_error = child.first_error;
    all.insert(all.end(), child.latency_ms, child.latency_ms + calls_each);
  }
  f.calls = static_cast<int>(all.size());
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.worst_ms = all.back();
    f.median_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

int wait_all(const std::vector<pid_t>& pids) {
  int bad = 0;
  for (const pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
  }
  return bad;
}

int run(std::string_view mode, int children, int per_child) {
  if (children < 1 || children > kMaxChildren || per_child < 1 || per_child > kMaxCalls) {
    std::fprintf(stderr, "children 1..%d, calls 1..%d\n", kMaxChildren, kMaxCalls);
    return 2;
  }
  const bool crowd = mode == "crowd";
  const fs::path home = fresh_home();
  const fs::path crowd_db = home / "owlery" / "crowd" / "spool.db";
  if (mode == "registry") {
    for (int r = 0; r < per_child; ++r) fs::create_directories(home / ("owlery-" + std::to_string(r)));
  }
  Shared* shared = make_shared_block(children + 1 + (crowd ? 1 : 0));

  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto& me = shared->child[c];
      const std::string index = std::to_string(c);
      if (crowd) pthread_barrier_wait(&shared->barrier);
      for (int i = 0; i < per_child; ++i) {
        if (crowd) {
          timed(me, i,
                [&] { return zol::spool::enqueue("crowd", "sender-" + index, index + ":" + std::to_string(i)); });
          continue;
        }
        // Rounds: everybody meets, then races into a file nobody has used.
        pthread_barrier_wait(&shared->barrier);
        if (mode == "rounds") {
          timed(me, i, [&] { return zol::spool::enqueue("fresh-" + std::to_string(i), "s" + index, index); });
        } else {
          timed(me, i,
                [&] { return zol::registry::delete_agent("owl-" + index, home / ("owlery-" + std::to_string(i))); });
        }
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  pid_t reader = -1;
  if (crowd) {
    reader = fork();
    if (reader == 0) {
      reader_main(shared, crowd_db);
      _exit(0);
    }
  }

  const auto start = Clock::now();
  if (crowd) {
    pthread_barrier_wait(&shared->barrier);
  } else {
    // The parent takes part in every round's meeting so that rounds stay in step.
    for (int r = 0; r < per_child; ++r) pthread_barrier_wait(&shared->barrier);
  }
  int bad_exits = wait_all(pids);
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  shared->stop = true;
  if (reader > 0) bad_exits += wait_all({reader});

  // Every acknowledged message must be there.
  long long missing = 0;
  int rc = SQLITE_OK;
  if (crowd) {
    missing = static_cast<long long>(children) * per_child - count_rows(crowd_db, &rc);
  } else if (mode == "rounds") {
    for (int r = 0; r < per_child; ++r) {
      const long long n = count_rows(home / "owlery" / ("fresh-" + std::to_string(r)) / "spool.db", &rc);
      missing += children - std::max(0LL, n);
    }
  }
  const Figures f = gather(shared, children, per_child);
  std::printf("%s: calls=%d failed=%d missing=%lld worst_ms=%.1f p99_ms=%.1f median_ms=%.2f wall_s=%.2f",
              std::string(mode).c_str(), f.calls, f.failures, missing, static_cast<double>(f.worst_ms),
              static_cast<double>(f.p99_ms), static_cast<double>(f.median_ms), wall_s);
  if (crowd) std::printf(" reader_fault=%d", shared->reader_fault.load());
  if (!f.first_error.empty()) std::printf(" first_error=\"%s\"", f.first_error.c_str());
  std::printf("\n");
  std::fflush(stdout);

  const bool ok = f.failures == 0 && missing == 0 && bad_exits == 0 && shared->reader_fault == 0;
  pthread_barrier_destroy(&shared->barrier);
  munmap(shared, sizeof(Shared));
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "crowd" && mode != "rounds" && mode != "registry") {
    std::fprintf(stderr, "usage: %s crowd|rounds|registry [children [calls each]]\n", argv[0]);
    return 2;
  }
  const int children = argc > 2 ? std::atoi(argv[2]) : 16;
  const int per_child = argc > 3 ? std::atoi(argv[3]) : (mode == "crowd" ? 200 : 50);
  return run(mode, children, per_child);
}
