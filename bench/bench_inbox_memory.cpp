// The inbox's peak memory while peers announce large frames and never finish
// them: each of N connections announces M MiB and sends all of it but the
// last byte. A forked process plays the peers, so that only the inbox's
// memory is counted. Linux only.
//
//   bench_inbox_memory [peers=64] [mebibytes=16] [seconds=20]
//
// Prints the inbox process's peak resident memory (ru_maxrss) before and
// after the attack, and the live messages a real sender got through during it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <zol/inbox.hpp>
#include <zol/post.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* OWL = "bench-owl";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_inbox_memory: %s\n", what.c_str());
  std::exit(1);
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int connect_to(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return -1;
  return fd;
}

// The peers: every connection gets its length and all but the last byte,
// written as the inbox takes them, until the time is up.
[[noreturn]] void attack(const std::string& address, int peers, std::uint32_t length, Clock::time_point until) {
  const std::vector<char> text(std::size_t{1} << 20, 'x');
  struct Peer {
    int fd;
    std::uint64_t left;  // bytes of the frame still to write, header included
  };
  std::vector<Peer> all;
  for (int i = 0; i < peers; ++i) {
    const int fd = connect_to(address);
    if (fd < 0) fail("connect");
    all.push_back({fd, std::uint64_t{4} + length - 1});
  }
  const std::uint64_t total = all.front().left;
  while (Clock::now() < until) {
    std::vector<pollfd> want;
    // Finished or dropped peers are left out: a reset one would be ready for ever.
    for (const auto& p : all) want.push_back({p.left ? p.fd : -1, POLLOUT, 0});
    if (poll(want.data(), want.size(), 100) < 0) break;
    for (std::size_t i = 0; i < all.size(); ++i) {
      Peer& p = all[i];
      if (!(want[i].revents & POLLOUT) || p.left == 0) continue;
      if (p.left == total) {
        const std::uint32_t be = htonl(length);
        if (send(p.fd, &be, 4, MSG_NOSIGNAL) == 4) p.left -= 4;
        continue;
      }
      const auto n = send(p.fd, text.data(), std::min<std::uint64_t>(p.left, text.size()), MSG_NOSIGNAL);
      if (n > 0) p.left -= static_cast<std::uint64_t>(n);
      if (n < 0 && errno != EAGAIN) p.left = 0;  // dropped by the inbox
    }
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 64;
  const std::uint32_t length = (argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 16u) << 20;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;

  char pattern[] = "/tmp/bench_inbox_memory.XXXXXX";
  if (!mkdtemp(pattern)) fail("mkdtemp");
  const fs::path home = pattern;
  setenv("ZOL_HOME", pattern, 1);

  auto inbox = zol::inbox::Inbox::open(OWL);
  if (!inbox) fail("open: " + inbox.error().message());
  const long before = peak_kib();
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) attack(inbox->address(), peers, length, until);

  // A real sender now and then, from a second child, to see whether it still
  // gets through.
  const pid_t sender = fork();
  if (sender == 0) {
    int live = 0;
    while (Clock::now() < until) {
      const auto delivery = zol::post::deliver(OWL, "real", "during the attack");
      live += delivery && *delivery != zol::post::Delivery::Queued;
      sleep(1);
    }
    std::_Exit(live > 255 ? 255 : live);
  }
  int handed_out = 0;
  while (Clock::now() < until + std::chrono::seconds(2)) {
    auto message = inbox->next(std::chrono::milliseconds(100));
    if (!message) fail("next: " + message.error().message());
    handed_out += message->has_value();
  }
  int status = 0;
  waitpid(child, &status, 0);
  waitpid(sender, &status, 0);
  const long after = peak_kib();
  (void)inbox->close();
  std::printf(
      "peers %d, announced %u MiB each, %d s: peak %.1f MiB before, %.1f MiB after; "
      "%d live of the real sender's, %d handed out\n",
      peers, length >> 20, seconds, before / 1024.0, after / 1024.0, WEXITSTATUS(status), handed_out);
  fs::remove_all(home);
  return 0;
}
