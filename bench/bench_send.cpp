// One live send to a loopback listener, through the library and written
// directly on SQLite and POSIX sockets, plus the two halves of each (the
// registry lookup, the connect-write-close), so the cost can be placed.
// The listener either answers as an inbox does (greets each connection,
// reads the frame and the message id's trailer, or the sender's end, and
// answers 0x06), or reads the frame and closes, as a peer that speaks only
// the one-way frame.
// The raw acknowledged send comes with the message id and without, so that
// what the id costs on the wire shows by itself.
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
#include <string_view>
#include <vector>
#include <zol/home.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>
#include <zol/protocol.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/protocol_stream.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/socket_owner.hpp"
#include "raw_registry.hpp"
#include "raw_wire.hpp"

namespace fs = std::filesystem;

namespace {

using zol::bench::record;
using zol::bench::record_at;

constexpr const char* OWL = "bench-owl";
constexpr const char* SENDER = "ostrel-sync-prompt";
const std::string BODY(1341, 'e');  // as long as the sync prompt envelope
constexpr char GREETING = '\x05';
constexpr char ACK = '\x06';
constexpr std::string_view MESSAGE_ID_MARKER = "__MESSAGE_ID__:";

enum class Peer {
  Answering,  // greets, reads the frame and the trailer or the end, answers ACK
  OneWay,     // reads the frame and closes, as a peer that speaks only the one-way frame
};

// Accepts and drains connections on loopback until it is destroyed, so that
// the accept queue never fills and every connect is answered at once. It
// runs in a child process: threads of its own here would turn every munmap
// of SQLite's shared-memory file into a cross-CPU TLB flush and bill it to
// the code being measured.
class Sink {
 public:
  explicit Sink(Peer peer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int control[2];
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
      throw std::runtime_error(std::string("sink: ") + std::strerror(errno));
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[0]);
      drain(fd, control[1], peer);
    }
    ::close(fd);
    ::close(control[1]);
    control_ = control[0];
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    (void)bytes();
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  // The process that holds the listener, as the registry names an inbox's.
  pid_t pid() const { return pid_; }
  // Ends the drain and answers how many bytes it took in all.
  std::uint64_t bytes() {
    if (!total_) {
      ::shutdown(control_, SHUT_WR);
      std::uint64_t n = 0;
      total_ = ::read(control_, &n, sizeof n) == sizeof n ? n : 0;
    }
    return *total_;
  }

 private:
  [[noreturn]] static void drain(int listener, int control, Peer peer) {
    std::uint64_t total = 0;
    char buf[4096];
    std::string bytes;
    for (;;) {
      pollfd pfds[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
      if (::poll(pfds, 2, 1000) <= 0) continue;
      if (pfds[1].revents != 0 && (pfds[0].revents & POLLIN) == 0) break;
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const bool answering = peer == Peer::Answering;
      if (answering) (void)::send(conn, &GREETING, 1, MSG_NOSIGNAL);
      bytes.clear();
      bool whole = false;
      for (;;) {
        pollfd cp{conn, POLLIN, 0};
        if (::poll(&cp, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        const auto frame = record_at(bytes, 0);
        if (n <= 0) {
          whole = n == 0 && frame && bytes.size() == *frame;  // a sender without an id
          break;
        }
        total += static_cast<std::uint64_t>(n);
        bytes.append(buf, static_cast<std::size_t>(n));
        const auto framed = record_at(bytes, 0);
        if (!answering && framed) break;
        if (framed && record_at(bytes, *framed)) {
          whole = std::string_view(bytes).substr(*framed + 4).starts_with(MESSAGE_ID_MARKER);
          break;
        }
      }
      if (answering && whole) (void)::send(conn, &ACK, 1, MSG_NOSIGNAL);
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

// A home of its own with the owl registered at the sink's address, under
// the sink's process.
class Setup {
 public:
  explicit Setup(Peer peer = Peer::Answering) : sink_(peer) {
    auto dir = zol::platform::make_temp_dir();
    if (!dir) throw std::runtime_error("make_temp_dir");
    home_ = *dir;
    ::setenv("ZOL_HOME", home_.c_str(), 1);
    const fs::path owlery = zol::home::owlery_dir();
    (void)zol::registry::agent_address(OWL, owlery);
    sqlite3* db = nullptr;
    sqlite3_open_v2((owlery / ".registry").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string insert = "INSERT INTO agents (id, address, pid, started) VALUES ('" + std::string(OWL) + "', '" +
                               sink_.address() + "', " + std::to_string(sink_.pid()) + ", 'now')";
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

zol::bench::RawRegistration raw_agent_registration(const std::string& owlery) {
  return zol::bench::raw_agent_registration(owlery, OWL);
}

bool read_byte(int fd, char expected) {
  char got = 0;
  return ::recv(fd, &got, 1, 0) == 1 && got == expected;
}

enum class Answer {
  None,   // close after the frame
  End,    // one-way: read to the peer's end after the frame, which says it took it
  NoId,   // shut after the frame, read the greeting and ACK
  WithId  // read the greeting, write the message id's trailer, shut, read ACK
};

// pid: the registered process, whose hold on the listener is checked after
// the connect, by the library's own call (0: no check).
bool raw_deliver(const std::string& address, std::int64_t pid, Answer answer) {
  const auto colon = address.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sin.sin_addr) != 1) return false;
  if (pid != 0) {
    zol::platform::SocketAddress owner_address;
    std::memcpy(owner_address.bytes.data(), &sin.sin_addr, 4);
    owner_address.port = ntohs(sin.sin_port);
    const auto held = zol::platform::listener_held_by(owner_address, static_cast<std::uint32_t>(pid));
    if (!held || !*held) return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = true;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = errno == EINPROGRESS && ::poll(&pfd, 1, 2000) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  if (ok) {
    std::string text = "__REPLY_TO__:";
    text.append(SENDER).append("\n").append(BODY).append("\n");
    const auto n = static_cast<std::uint32_t>(text.size());
    const unsigned char length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ok = ::send(fd, length, 4, MSG_NOSIGNAL) == 4 &&
         ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  if (ok && answer == Answer::WithId) {
    ok = read_byte(fd, GREETING);
    const std::string trailer = record(std::string(MESSAGE_ID_MARKER) + zol::new_message_id());
    ok = ok && ::send(fd, trailer.data(), trailer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(trailer.size());
  }
  if (ok && answer == Answer::End) {
    char rest = 0;
    ok = ::recv(fd, &rest, 1, 0) == 0;
  } else if (ok && answer != Answer::None) {
    ok = ::shutdown(fd, SHUT_WR) == 0 && (answer == Answer::WithId || read_byte(fd, GREETING)) && read_byte(fd, ACK);
  }
  ::close(fd);
  return ok;
}

// --- benchmarks ----------------------------------------------------------------

// The caller makes the id, as the raw sender does; every send must be
// acknowledged.
void BM_Send(benchmark::State& state) {
  Setup setup(Peer::Answering);
  for (auto _ : state) {
    const std::string message_id = zol::new_message_id();
    const auto r = zol::post::deliver(OWL, zol::Outgoing{SENDER, BODY, message_id});
    if (!r || *r != zol::post::Delivery::Acknowledged) state.SkipWithError("a send not acknowledged");
  }
  finish(state, setup);
}

void BM_SendRaw(benchmark::State& state) {
  Setup setup(Peer::Answering);
  for (auto _ : state) {
    const auto found = raw_agent_registration(raw_owlery());
    if (!raw_deliver(found.address, found.pid, Answer::WithId)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

void BM_SendRawNoId(benchmark::State& state) {
  Setup setup(Peer::Answering);
  for (auto _ : state) {
    const auto found = raw_agent_registration(raw_owlery());
    if (!raw_deliver(found.address, found.pid, Answer::NoId)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

// To a peer that never greets: the library's end is Live.
void BM_SendOneWay(benchmark::State& state) {
  Setup setup(Peer::OneWay);
  for (auto _ : state) {
    const auto r = zol::post::deliver(OWL, zol::Outgoing{SENDER, BODY});
    if (!r || *r != zol::post::Delivery::Live) state.SkipWithError("a send not live");
  }
  finish(state, setup);
}

void BM_SendOneWayRaw(benchmark::State& state) {
  Setup setup(Peer::OneWay);
  for (auto _ : state) {
    const auto found = raw_agent_registration(raw_owlery());
    if (!raw_deliver(found.address, found.pid, Answer::End)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

void BM_RegistryLookup(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(zol::registry::agent_registration(OWL, zol::home::owlery_dir()));
}

void BM_RegistryLookupRaw(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(raw_agent_registration(raw_owlery()));
}

// The one-way frame alone: connect, write, close.
void BM_Deliver(benchmark::State& state) {
  Setup setup(Peer::OneWay);
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    const auto target = zol::platform::parse_socket_address(address);
    auto stream = zol::platform::connect(*target, zol::post::CONNECT_TIMEOUT);
    if (!stream || !zol::protocol::write_message(*stream, SENDER, BODY)) state.SkipWithError("delivery failed");
  }
  finish(state, setup);
}

void BM_DeliverRaw(benchmark::State& state) {
  Setup setup(Peer::OneWay);
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    if (!raw_deliver(address, 0, Answer::None)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

// The acknowledged exchange alone, without the lookup and the owner check:
// what the message id costs on the wire, by itself.
void BM_DeliverAckRaw(benchmark::State& state) {
  Setup setup(Peer::Answering);
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    if (!raw_deliver(address, 0, Answer::WithId)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

void BM_DeliverAckRawNoId(benchmark::State& state) {
  Setup setup(Peer::Answering);
  const std::string address = setup.sink().address();
  for (auto _ : state) {
    if (!raw_deliver(address, 0, Answer::NoId)) state.SkipWithError("raw delivery failed");
  }
  finish(state, setup);
}

BENCHMARK(BM_Send)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendRawNoId)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendOneWay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendOneWayRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegistryLookupRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deliver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliverRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliverAckRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliverAckRawNoId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
