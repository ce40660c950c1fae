// One large message through each path of the owl post: the peak resident
// memory and the wall time of ONE operation, each in a fresh process (the
// program runs itself once per operation and size), so that no run inherits
// the heap of another. Linux only.
//
//   bench_large           every operation at 1 KiB (MIB 0: its fixed cost), 1, 16 and 64 MiB, one table
//   bench_large OP MIB    one of them; OP: deliver_live deliver_queued
//                         inbox_receive lease_one mcp_check_inbox
//
// Memory is VmHWM of /proc/self/status, reset to the resident size by
// writing 5 to /proc/self/clear_refs once the run is set up; the resident
// size at that moment is the idle footprint, and (peak - idle) / body is
// how many copies of the body the operation holds at its worst. zol mcp is
// measured from the outside: ru_maxrss of wait4, less that of the same run
// against an empty spool. Every run checks that the operation did its job
// (acknowledged, stored, handed out whole) and fails otherwise. The home is
// a fresh directory under $ZOL_BENCH_DIR, else /dev/shm, removed afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/spool.hpp>

#include "common/spool_db.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* OWL = "bench-owl";
constexpr const char* SENDER = "bench-sender";
// 0 stands for a body of 1 KiB: what the operation costs whatever the body.
constexpr int SIZES_MIB[] = {0, 1, 16, 64};
constexpr const char* OPS[] = {"deliver_live", "deliver_queued", "inbox_receive", "lease_one", "mcp_check_inbox"};
constexpr std::chrono::seconds PATIENCE{120};

// The run's home and the process that made it, which alone removes it.
fs::path home_of_run;
pid_t maker_of_home = 0;

void remove_home() {
  std::error_code ignored;
  if (!home_of_run.empty() && ::getpid() == maker_of_home) fs::remove_all(home_of_run, ignored);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_large: %s\n", what.c_str());
  remove_home();
  std::exit(1);
}

// --- memory ------------------------------------------------------------------

struct Memory {
  long rss_kib = 0;
  long hwm_kib = 0;
};

Memory memory() {
  std::ifstream in("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) m.hwm_kib = std::stol(line.substr(6));
  }
  if (m.rss_kib == 0 || m.hwm_kib == 0) fail("no VmRSS/VmHWM in /proc/self/status");
  return m;
}

// The peak starts again from the resident size, which is returned: the idle
// footprint.
long reset_peak() {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) fail("cannot write /proc/self/clear_refs");
  }
  const Memory m = memory();
  // A kernel that ignored the request would leave the set-up's peak.
  if (m.hwm_kib > m.rss_kib + 1024) fail("clear_refs did not reset VmHWM");
  return m.rss_kib;
}

// --- the body ----------------------------------------------------------------

// Letters and digits only, so that the JSON of zol mcp holds it unescaped.
std::string make_body(std::size_t bytes) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body(bytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = ALPHABET[x % 62];
  }
  return body;
}

std::uint64_t checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return h;
}

// --- processes -----------------------------------------------------------------

// What a child tells the measured process.
struct Report {
  bool ok = false;
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
  char error[256] = {};
};

Report failed(const std::string& why) {
  Report r;
  std::snprintf(r.error, sizeof r.error, "%s", why.c_str());
  return r;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    r = fds[0];
    w = fds[1];
  }
};

void write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) fail("write to a pipe");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// False at the end of the stream before the whole of it.
bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

Report read_report(int fd, const char* who) {
  Report r;
  if (!read_all(fd, &r, sizeof r)) fail(std::string(who) + " ended without a report");
  if (!r.ok) fail(std::string(who) + ": " + r.error);
  return r;
}

// Runs `child` in a forked process, which ends with it; the home stays.
template <typename Child>
pid_t fork_child(Child child) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  return pid;
}

void reap(pid_t pid, const char* who) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(std::string(who) + " failed");
  }
}

// A frame of the body fits the inbox: the default largest frame (16 MiB)
// would refuse the 16 and 64 MiB bodies.
zol::inbox::Options inbox_options(std::size_t bytes) {
  zol::inbox::Options options;
  options.max_frame_bytes = bytes + (std::size_t{1} << 20);
  return options;
}

void check_body(std::uint64_t size, std::uint64_t sum, std::size_t bytes, std::uint64_t expected) {
  if (size != bytes || sum != expected) {
    fail("the body came out as " + std::to_string(size) + " bytes with another checksum, not " + std::to_string(bytes));
  }
}

// --- the operations --------------------------------------------------------------

struct Result {
  long idle_kib = 0;
  long peak_kib = 0;
  std::optional<long> before_body_kib;  // when the caller's body was made inside the run
  double ms = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The sender; the inbox lives in another process, forked before the body
// is made.
Result deliver(std::size_t bytes, bool live) {
  Pipe ready, report;
  pid_t receiver = -1;
  if (live) {
    receiver = fork_child([&] {
      ::close(ready.r);
      ::close(report.r);
      auto inbox = zol::inbox::Inbox::open(OWL, inbox_options(bytes));
      if (!inbox) {
        const Report r = failed("open the inbox: " + inbox.error().message());
        return write_all(report.w, &r, sizeof r);
      }
      write_all(ready.w, "r", 1);  // open() returns registered
      auto message = inbox->next(PATIENCE);
      Report r;
      if (!message || !*message) {
        r = failed(message ? "no message came" : "next: " + message.error().message());
      } else {
        r.ok = true;
        r.size = (*message)->body.size();
        r.sum = checksum((*message)->body);
        (void)zol::spool::ack_leases(OWL, std::span(&(*message)->lease, 1));
      }
      (void)inbox->close();
      write_all(report.w, &r, sizeof r);
    });
    ::close(ready.w);
    ::close(report.w);
    char c = 0;
    if (!read_all(ready.r, &c, 1)) {
      (void)read_report(report.r, "the receiver");
      fail("the receiver ended before its inbox opened");
    }
  }
  Result result;
  result.before_body_kib = memory().rss_kib;
  const std::string body = make_body(bytes);
  const std::uint64_t sum = checksum(body);
  result.idle_kib = reset_peak();
  const auto start = Clock::now();
  const auto delivery = zol::post::deliver(OWL, SENDER, body);
  result.ms = ms_since(start);
  result.peak_kib = memory().hwm_kib;
  if (!delivery) fail("deliver: " + delivery.error().message());
  const auto expected = live ? zol::post::Delivery::Acknowledged : zol::post::Delivery::Queued;
  if (*delivery != expected) fail(std::string("deliver answered ") + (live ? "other than Acknowledged" : "not Queued"));
  if (live) {
    const Report r = read_report(report.r, "the receiver");
    check_body(r.size, r.sum, bytes, sum);
    reap(receiver, "the receiver");
  } else {
    auto pending = zol::spool::pending_messages(OWL);
    if (!pending || pending->size() != 1) fail("the spool does not hold the one message");
    check_body(pending->front().body.size(), checksum(pending->front().body), bytes, sum);
  }
  return result;
}

// The inbox; the sender is forked before it opens, makes its body and
// delivers at the go.
Result inbox_receive(std::size_t bytes) {
  Pipe go, report;
  const pid_t sender = fork_child([&] {
    ::close(go.w);
    ::close(report.r);
    const std::string body = make_body(bytes);
    char c = 0;
    if (!read_all(go.r, &c, 1)) std::_Exit(1);
    const auto delivery = zol::post::deliver(OWL, SENDER, body);
    Report r = failed(delivery ? "the delivery was not acknowledged" : "deliver: " + delivery.error().message());
    if (delivery && *delivery == zol::post::Delivery::Acknowledged)
      r = Report{.ok = true, .size = body.size(), .sum = checksum(body)};
    write_all(report.w, &r, sizeof r);
  });
  ::close(go.r);
  ::close(report.w);
  auto inbox = zol::inbox::Inbox::open(OWL, inbox_options(bytes));
  if (!inbox) fail("open the inbox: " + inbox.error().message());
  Result result;
  result.idle_kib = reset_peak();
  const auto start = Clock::now();
  write_all(go.w, "g", 1);
  auto message = inbox->next(PATIENCE);
  result.ms = ms_since(start);
  result.peak_kib = memory().hwm_kib;
  if (!message || !*message) fail(message ? "no message came" : "next: " + message.error().message());
  const Report r = read_report(report.r, "the sender");
  check_body((*message)->body.size(), checksum((*message)->body), r.size, r.sum);
  reap(sender, "the sender");
  if (auto closed = inbox->close(); !closed) fail("close: " + closed.error().message());
  return result;
}

// One row of the size, from a child, so that this process never held it.
void fill_spool(std::size_t bytes) {
  Pipe report;
  const pid_t filler = fork_child([&] {
    ::close(report.r);
    const std::string body = make_body(bytes);
    const auto queued = zol::spool::enqueue(OWL, SENDER, body);
    const Report r = queued ? Report{.ok = true, .size = body.size(), .sum = checksum(body)}
                            : failed("enqueue: " + queued.error().message());
    write_all(report.w, &r, sizeof r);
  });
  ::close(report.w);
  (void)read_report(report.r, "the filler");
  reap(filler, "the filler");
}

Result lease_one(std::size_t bytes) {
  fill_spool(bytes);
  Result result;
  result.idle_kib = reset_peak();
  const auto start = Clock::now();
  auto leased = zol::spool::lease_messages(OWL, std::chrono::seconds(30), 1, bytes + (std::size_t{1} << 20));
  result.ms = ms_since(start);
  result.peak_kib = memory().hwm_kib;
  if (!leased || leased->size() != 1) fail("the lease did not hand out the one message");
  check_body(leased->front().body.size(), checksum(leased->front().body), bytes, checksum(make_body(bytes)));
  return result;
}

// --- zol mcp -------------------------------------------------------------------

struct McpRun {
  long maxrss_kib = 0;
  long forked_from_kib = 0;  // this process's resident size at the fork
  double ms = 0;             // from the tools/call written to its answer read whole
  std::string answer;
};

// Reads up to and without the next line feed.
std::string read_line(int fd, std::string& buffered) {
  std::size_t looked = 0;
  for (;;) {
    if (const auto end = buffered.find('\n', looked); end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    looked = buffered.size();
    const std::size_t chunk = std::size_t{1} << 20;
    buffered.resize(looked + chunk);
    const ssize_t n = ::read(fd, buffered.data() + looked, chunk);
    buffered.resize(looked + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) fail("zol mcp ended its output before a whole answer");
  }
}

void write_line(int fd, std::string_view line) {
  write_all(fd, line.data(), line.size());
  write_all(fd, "\n", 1);
}

// Forked while this process is small: ru_maxrss counts the forked copy's
// peak before the exec as well.
McpRun run_mcp() {
#ifndef ZOL_BINARY
  fail("built without the zol command");
#else
  Pipe in, out;
  const long forked_from_kib = memory().rss_kib;
  const pid_t pid = fork_child([&] {
    if (::dup2(in.r, 0) < 0 || ::dup2(out.w, 1) < 0) std::_Exit(126);
    ::execl(ZOL_BINARY, "zol", "mcp", "--owl", OWL, static_cast<char*>(nullptr));
    std::_Exit(127);
  });
  ::close(in.r);
  ::close(out.w);
  std::string buffered;
  write_line(in.w, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"bench_large","version":"0"}}})");
  if (read_line(out.r, buffered).find(R"("id":1,"result")") == std::string::npos) fail("zol mcp: initialize failed");
  write_line(in.w, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  McpRun run;
  run.forked_from_kib = forked_from_kib;
  const auto start = Clock::now();
  write_line(in.w, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"check_inbox","arguments":{}}})");
  run.answer = read_line(out.r, buffered);
  run.ms = ms_since(start);
  ::close(in.w);
  char rest[4096];
  while (::read(out.r, rest, sizeof rest) > 0) {
  }
  ::close(out.r);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("zol mcp failed");
  }
  run.maxrss_kib = usage.ru_maxrss;
  if (run.answer.find(R"("id":2,"result")") == std::string::npos ||
      run.answer.find(R"("isError")") != std::string::npos) {
    fail("check_inbox failed: " + run.answer.substr(0, 300));
  }
  return run;
#endif
}

Result mcp_check_inbox(std::size_t bytes) {
  // The empty spool first: the server's footprint with nothing to hand out.
  if (auto made = zol::spool::open_spool(zol::home::owlery_dir() / OWL); !made) fail(made.error().message());
  const McpRun idle = run_mcp();
  if (idle.answer.find(R"("messages":[])") == std::string::npos) fail("check_inbox found a message in the empty spool");
  // Else the idle figure would be this process's, not the server's.
  if (idle.maxrss_kib <= idle.forked_from_kib) fail("the bench was larger at the fork than zol mcp at its peak");
  fill_spool(bytes);
  McpRun full = run_mcp();
  if (full.answer.size() < bytes || full.answer.find(make_body(bytes)) == std::string::npos) {
    fail("check_inbox's answer (" + std::to_string(full.answer.size()) + " bytes) does not hold the body");
  }
  return {.idle_kib = idle.maxrss_kib, .peak_kib = full.maxrss_kib, .before_body_kib = std::nullopt, .ms = full.ms};
}

// --- the table -------------------------------------------------------------------

void print_header() {
  std::printf(
      "| op | MiB | idle MiB | peak above idle MiB | ratio (above idle / body) | with the caller's body | time ms | ms "
      "per MiB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
}

int run_one(const std::string& op, int mib) {
  if (mib < 0) fail("MIB must be a whole number, 0 for a body of 1 KiB");
#ifndef ZOL_BINARY
  if (op == "mcp_check_inbox") {
    std::printf("| %s | %d | skipped: built without the zol command | | | | | |\n", op.c_str(), mib);
    return 0;
  }
#endif
  const char* dir = std::getenv("ZOL_BENCH_DIR");
  std::string pattern = (fs::path(dir && *dir ? dir : "/dev/shm") / "zol-bench-large-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("mkdtemp under " + pattern);
  home_of_run = pattern;
  maker_of_home = ::getpid();
  ::setenv("ZOL_HOME", pattern.c_str(), 1);
  const std::size_t bytes = mib == 0 ? std::size_t{1} << 10 : static_cast<std::size_t>(mib) << 20;
  Result r;
  if (op == "deliver_live") {
    r = deliver(bytes, true);
  } else if (op == "deliver_queued") {
    r = deliver(bytes, false);
  } else if (op == "inbox_receive") {
    r = inbox_receive(bytes);
  } else if (op == "lease_one") {
    r = lease_one(bytes);
  } else if (op == "mcp_check_inbox") {
    r = mcp_check_inbox(bytes);
  } else {
    fail("no operation '" + op + "'");
  }
  remove_home();
  const double above = static_cast<double>(r.peak_kib - r.idle_kib) / 1024.0;
  std::string with_body = "–";
  if (r.before_body_kib && mib > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(r.peak_kib - *r.before_body_kib) / 1024.0 / mib);
    with_body = text;
  }
  if (mib == 0) {
    std::printf("| %s | 1 KiB | %.1f | %.1f | – | – | %.1f | – |\n", op.c_str(), r.idle_kib / 1024.0, above, r.ms);
  } else {
    std::printf("| %s | %d | %.1f | %.1f | %.2f | %s | %.1f | %.2f |\n", op.c_str(), mib, r.idle_kib / 1024.0, above,
                above / mib, with_body.c_str(), r.ms, r.ms / mib);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--row") return run_one(argv[2], std::atoi(argv[3]));
  if (argc == 3) {
    print_header();
    return run_one(argv[1], std::atoi(argv[2]));
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: bench_large [OP MIB]\n");
    return 2;
  }
  print_header();
  int failures = 0;
  for (const char* op : OPS) {
    for (const int mib : SIZES_MIB) {
      // A fresh process for each row: exec, not just fork, so that it starts
      // with none of this one's heap.
      const std::string size = std::to_string(mib);
      const pid_t pid = fork_child([&] {
        ::execl("/proc/self/exe", "bench_large", "--row", op, size.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
      });
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_large: %s %d failed\n", op, mib);
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
