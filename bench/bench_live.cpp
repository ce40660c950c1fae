// Messages per second from 8 sender processes into one inbox, through the
// library (deliver into Inbox::next) and, as the floor, the same work on the
// raw APIs: per message a registry lookup on SQLite, a connect and a write of
// the frame, and on the other end a poll-accept-read loop. Runs alternate so
// that the machine's load falls on both alike. Linux only.
//
//   bench_live [senders=8] [messages per sender=1000] [rounds=7]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>
#include <zol/inbox.hpp>
#include <zol/home.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>
#include <zol/post.hpp>

#include "platform/fs.hpp"
#include "raw_registry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* OWL = "bench-owl";
constexpr const char* SENDER = "ostrel-sync-prompt";
const std::string BODY(1341, 'e');  // as long as the sync prompt envelope

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_live: %s\n", what.c_str());
  std::exit(1);
}

// --- the raw sender ----------------------------------------------------------

bool raw_lookup(const std::string& owlery, std::string& address, std::int64_t& pid) {
  sqlite3* db = zol::bench::raw_open_registry(owlery);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT address, pid FROM agents WHERE id = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, OWL, -1, SQLITE_STATIC);
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  if (found) {
    address.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    pid = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return found;
}

bool raw_deliver(const std::string& owlery) {
  std::string address;
  std::int64_t pid = 0;
  if (!raw_lookup(owlery, address, pid)) return false;
  const auto colon = address.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sin.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  if (ok) {
    std::string text = "__REPLY_TO__:";
    text.append(SENDER).append("\n").append(BODY).append("\n");
    const auto n = static_cast<std::uint32_t>(text.size());
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} +
                              text;
    ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  ::close(fd);
  return ok;
}

// --- the raw receiver --------------------------------------------------------

struct RawConn {
  int fd;
  std::string bytes;
};

int raw_listen(std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    fail(std::string("listen: ") + std::strerror(errno));
  }
  address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  return fd;
}

// Reads what is there; true once the frame is whole (or the peer is gone).
bool raw_read(RawConn& c, std::uint64_t& received) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    c.bytes.append(buf, static_cast<std::size_t>(n));
    if (c.bytes.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(c.bytes.data());
      const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      if (c.bytes.size() >= 4 + length) {
        ++received;
        return true;
      }
    }
  }
}

void raw_receive(int listener, std::uint64_t wanted) {
  std::vector<RawConn> conns;
  std::vector<pollfd> pfds;
  std::uint64_t received = 0;
  while (received < wanted) {
    pfds.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& c : conns) pfds.push_back({c.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), 10000) <= 0) fail("raw receiver: no progress in 10 s");
    std::vector<RawConn> kept;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (pfds[i + 1].revents != 0 && raw_read(conns[i], received)) {
        ::close(conns[i].fd);
      } else {
        kept.push_back(std::move(conns[i]));
      }
    }
    conns = std::move(kept);
    if (pfds[0].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        RawConn c{fd, {}};
        if (raw_read(c, received)) {
          ::close(fd);
        } else {
          conns.push_back(std::move(c));
        }
      }
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

// --- one run -----------------------------------------------------------------

// RawToInbox: raw senders into the library's inbox, which isolates the
// receiving side.
enum class Path { Library, Raw, RawToInbox };

// Senders are forked before anything is opened, and start together.
std::vector<pid_t> fork_senders(Path path, int senders, int each, int& go) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe");
  const std::string owlery = zol::home::owlery_dir().string();
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close(pipe_fds[1]);
      char c;
      if (::read(pipe_fds[0], &c, 1) != 0) ::_exit(3);
      int wrong = 0;
      for (int n = 0; n < each; ++n) {
        if (path == Path::Library) {
          const auto r = zol::post::deliver(OWL, SENDER, BODY);
          wrong += !r || *r != zol::post::Delivery::Live;
        } else {
          wrong += !raw_deliver(owlery);
        }
      }
      ::_exit(wrong == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(pipe_fds[0]);
  go = pipe_fds[1];
  return pids;
}

double run(Path path, int senders, int each) {
  int go = -1;
  auto pids = fork_senders(path, senders, each, go);
  const std::uint64_t wanted = static_cast<std::uint64_t>(senders) * static_cast<std::uint64_t>(each);
  double seconds = 0;
  if (path != Path::Raw) {
    auto inbox = zol::inbox::Inbox::open(OWL);
    if (!inbox) fail("open: " + inbox.error().message());
    const auto start = Clock::now();
    ::close(go);
    for (std::uint64_t got = 0; got < wanted;) {
      auto message = inbox->next(std::chrono::seconds(10));
      if (!message || !*message) fail("library receiver: no message in 10 s");
      ++got;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    std::string address;
    const int listener = raw_listen(address);
    if (!zol::registry::register_agent(OWL, address, static_cast<std::uint32_t>(::getpid()),
                                       zol::home::owlery_dir())) {
      fail("register");
    }
    const auto start = Clock::now();
    ::close(go);
    raw_receive(listener, wanted);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(listener);
    (void)zol::registry::delete_agent(OWL, zol::home::owlery_dir());
  }
  for (const pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a sender failed (a delivery not live)");
    }
  }
  if (fs::exists(zol::home::owlery_dir() / OWL / "spool.db")) fail("a message went to the spool");
  return static_cast<double>(wanted) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int senders = argc > 1 ? std::atoi(argv[1]) : 8;
  const int each = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  // On tmpfs, as the other benchmarks: the registry's file costs are not
  // what this measures.
  const fs::path home = fs::path("/dev/shm") / ("bench-live-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("ZOL_HOME", home.c_str(), 1);
  (void)run(Path::Raw, senders, each / 10 + 1);  // warm up
  std::vector<double> library, raw, to_inbox;
  for (int r = 0; r < rounds; ++r) {
    // Rotate which goes first, so none always meets a warmer machine.
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          library.push_back(run(Path::Library, senders, each));
          break;
        case 1:
          raw.push_back(run(Path::Raw, senders, each));
          break;
        case 2:
          to_inbox.push_back(run(Path::RawToInbox, senders, each));
          break;
      }
    }
    std::printf("round %d: library %.0f msg/s, raw %.0f msg/s, raw senders into the inbox %.0f msg/s\n", r,
                library.back(), raw.back(), to_inbox.back());
  }
  const double lib = median(library), floor = median(raw), inbox = median(to_inbox);
  std::printf("senders %d, messages each %d, rounds %d\n", senders, each, rounds);
  std::printf("median: library %.0f msg/s, raw %.0f msg/s, raw/library %.3f\n", lib, floor, floor / lib);
  std::printf("median: raw senders into the inbox %.0f msg/s, raw/that %.3f\n", inbox, floor / inbox);
  zol::platform::remove_all(home);
  return 0;
}
