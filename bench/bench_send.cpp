// One live send to a loopback listener, through the library and written
// directly on SQLite and POSIX sockets, plus the two halves of each (the
// registry lookup, the connect-write-close), so the cost can be placed.
// Linux only, like every benchmark here.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <zol/home.hpp>
#include <zol/protocol.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>
#include <zol/post.hpp>

#include "common/protocol_stream.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "raw_registry.hpp"

namespace fs = std::filesystem;

namespace {

// Each benchmark builds a Setup, which forks a Sink, points ZOL_HOME at a fresh temporary
// directory and inserts a registry row carrying the sink's address; the timed loop then runs a
// whole send or one half of it against that state. The raw_ functions chain in the same order:
// owlery path, address lookup, framed TCP write. Benchmarks that deliver end with finish, which
// checks that no spool file appeared and stops the sink to get its byte total. ZOL_HOME is
// process-wide, so two Setups must not be alive at once.
constexpr const char* OWL = "bench-owl";
constexpr const char* SENDER = "ostrel-sync-prompt";
const std::string BODY(1341, 'e');  // as long as the sync prompt envelope

// Accepts and drains connections on loopback until it is destroyed, so that
// the accept queue never fills and every connect is answered at once. It
// runs in a child process: threads of its own here would turn every munmap
// of SQLite's shared-memory file into a cross-CPU TLB flush and bill it to
// the code being measured.
class Sink {
 public:
  Sink() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int control[2];
    // The port in sin is still zero, so bind picks a free one and getsockname writes the chosen
    // port back into sin.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      throw std::runtime_error(std::string("sink: ") + std::strerror(errno));
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    // The socket is already listening here, so a connect succeeds even before the child has first
    // been scheduled.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[0]);
      // Does not return, so the child never runs any of the benchmark code.
      drain(fd, control[1]);
    }
    ::close(fd);
    ::close(control[1]);
    // With the child's end closed in the parent, a child that died makes the read in bytes() see
    // end of file instead of blocking.
    control_ = control[0];
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // For the lookup benchmarks, which skip finish, this call to bytes() is what ends the child's
  // loop; waitpid then reaps it.
  ~Sink() {
    (void)bytes();
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  // Ends the drain and answers how many bytes it took in all.
  std::uint64_t bytes() {
    // The exchange works once, since the child exits after answering. The total is kept so that
    // the destructor can ask again after finish.
    if (!total_) {
      ::shutdown(control_, SHUT_WR);
      std::uint64_t n = 0;
      // Only the write side was shut down, so the total can still come back on the same socket. A
      // short or failed read counts as 0.
      total_ = ::read(control_, &n, sizeof n) == sizeof n ? n : 0;
    }
    return *total_;
  }

 private:
  // The child's whole life. It leaves through _exit, which skips the exit handlers and the stdio
  // buffers copied from the parent, so nothing buffered is printed twice.
  [[noreturn]] static void drain(int listener, int control) {
    std::uint64_t total = 0;
    char buf[4096];
    for (;;) {
      pollfd pfds[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(pfds, 2, 1000) <= 0) continue;
      // Waiting connections win over the stop request, so whatever is in the accept queue is
      // counted before the total is reported.
      if (pfds[1].revents != 0 && (pfds[0].revents & POLLIN) == 0) break;
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The listener is non-blocking, so a connection gone between poll and accept gives an error
      // here instead of hanging the child.
      if (conn < 0) continue;
      for (;;) {
        pollfd cp{conn, POLLIN, 0};
        // Connections are read one at a time; a peer silent for a second is dropped so that it
        // cannot hold up the others.
        if (::poll(&cp, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      ::close(conn);
    }
    (void)!::write(control, &total, sizeof total);
    ::_exit(0);
  }

  std::string address_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::optional<std::uint64_t> total_;
};

// A home of its own with the owl registered at the sink's address.
class Setup {
 public:
  Setup() {
    auto dir = zol::platform::make_temp_dir();
    if (!dir) throw std::runtime_error("make_temp_dir");
    home_ = *dir;
    ::setenv("ZOL_HOME", home_.c_str(), 1);
    const fs::path owlery = zol::home::owlery_dir();
    (void)zol::registry::agent_address(OWL, owlery);
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE: the insert needs the registry and its agents table to
    // exist, so the lookup above, whose result is dropped, has to come first.
    sqlite3_open_v2((owlery / ".registry").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string insert = "INSERT INTO agents (id, address, pid, started) VALUES ('" + std::string(OWL) + "', '" +
                               sink_.address() + "', " + std::to_string(::getpid()) + ", 'now')";
    const int rc = sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("register the bench owl");
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() {
    ::unsetenv("ZOL_HOME");
    zol::platform::remove_all(home_);
  }
  Sink& sink() { return sink_; }
  // Nothing may have gone to the spool: every send was a live one.
  bool nothing_queued() const { return !fs::exists(home_ / "owlery" / OWL / "spool.db"); }

 private:
  // Built before the constructor body runs, so the address is ready for the insert and the fork
  // comes before this Setup opens SQLite.
  Sink sink_;
  fs::path home_;
};

// Call once, after the loop: bytes() stops the sink, and later deliveries would find no reader.
void finish(benchmark::State& state, Setup& setup) {
  if (!setup.nothing_queued()) state.SkipWithError("a send went to the spool");
  state.counters["frame_bytes"] = static_cast<double>(setup.sink().bytes()) / static_cast<double>(state.iterations());
}

// --- the same work on the raw APIs -------------------------------------------

// Home from the environment, owlery made when missing, as the library does.
std::string raw_owlery() {
  const char* home = std::getenv("ZOL_HOME");
  struct stat st {};
  if (home == nullptr || ::stat(home, &st) != 0) std::abort();
  std::string owlery = std::string(home) + "/owlery";
  // Once the directory exists, a call costs two stats and no mkdir.
  if (::stat(owlery.c_str(), &st) != 0) ::mkdir(owlery.c_str(), 0777);
  return owlery;
}

// Opens and closes a connection on every call, so that cost is part of the lookup. The result is
// empty when the owl has no row.
std::string raw_agent_address(const std::string& owlery) {
  sqlite3* db = zol::bench::raw_open_registry(owlery);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, OWL, -1, SQLITE_TRANSIENT);
  std::string address;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    // Copied out before finalize, which frees the column text.
    address.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return address;
}

// True once the kernel has taken the whole frame; it does not wait for the sink to read it. The
// address must be an IPv4 host, a colon and a decimal port.
bool raw_deliver(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sin.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // The socket is non-blocking just for the connect, which bounds the wait to two seconds; the
  // saved flags are put back so that the sends block.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = true;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also turns the socket writable, so SO_ERROR decides. errno is tested
    // first, before another call can change it.
    ok = errno == EINPROGRESS && ::poll(&pfd, 1, 2000) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  if (ok) {
    std::string text = "__REPLY_TO__:";
    text.append(SENDER).append("\n").append(BODY).append("\n");
    const auto n = static_cast<std::uint32_t>(text.size());
    // Big-endian, counting the text but not itself: 13 + 18 + 1 + 1341 + 1 = 1374 is sent as 00 00
    // 05 5E, and the whole frame is 1378 bytes.
    const unsigned char length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // process.
    ok = ::send(fd, length, 4, MSG_NOSIGNAL) == 4 &&
         ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  return ok;
}

// --- benchmarks ----------------------------------------------------------------

void BM_Send(benchmark::State& state) {
  Setup setup;
  // Whether the sends went live is checked in finish, outside the timed loop.
  for (auto _ : state) zol::post::send(OWL, SENDER, BODY);
  finish(state, setup);
}

void BM_SendRaw(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    if (!raw_deliver(raw_agent_address(raw_owlery()))) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

// Nothing is delivered here, so there is no frame count and no finish; the sink exists just to
// supply an address.
void BM_RegistryLookup(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(zol::registry::agent_address(OWL, zol::home::owlery_dir()));
}

void BM_RegistryLookupRaw(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(raw_agent_address(raw_owlery()));
}

void BM_Deliver(benchmark::State& state) {
  Setup setup;
  // Read once before the loop, which keeps the registry out of the timing. The stream lives for
  // one iteration, so its teardown is timed.
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    const auto target = zol::platform::parse_socket_address(address);
    auto stream = zol::platform::connect(*target, zol::post::CONNECT_TIMEOUT);
    if (!stream || !zol::protocol::write_message(*stream, SENDER, BODY)) state.SkipWithError("delivery failed");
  }
  finish(state, setup);
}

// Set against BM_SendRaw, the difference is the cost of raw_owlery and raw_agent_address.
void BM_DeliverRaw(benchmark::State& state) {
  Setup setup;
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    if (!raw_deliver(address)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

BENCHMARK(BM_Send)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookupRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deliver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliverRaw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
