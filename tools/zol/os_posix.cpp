#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "cli.hpp"
#include "os.hpp"

namespace zol::cli::os {
namespace {

// Atomic, not only sig_atomic_t: the flag is read by other threads than the
// one the signal lands on (zol mcp's reader), and a lock-free atomic is
// safe in a signal handler.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Why a write that is still waiting for room should give up now, if it should.
std::optional<std::errc> give_up(const std::optional<Clock::time_point>& deadline) {
  if (g_interrupted) return std::errc::interrupted;
  if (deadline && Clock::now() >= *deadline) return std::errc::timed_out;
  return std::nullopt;
}

// A pipe, socket or terminal can block a write for as long as its reader
// likes: such a stream is written in pieces that fit the room a poll found,
// and the wait for room is cut into slices that look at the interrupt flag
// and the deadline. (The handler has no SA_RESTART, so a write that blocks
// anyway ends with EINTR at the signal.) A file takes its bytes at once.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                               const std::optional<Clock::time_point>& deadline) {
  struct stat info {};
  const bool can_block = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
  while (!bytes.empty()) {
    if (can_block) {
      for (;;) {
        if (const auto why = give_up(deadline)) return std::unexpected(std::make_error_code(*why));
        pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&entry, 1, 100);
        if (ready > 0) break;  // room, or an error that the write reports
        if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
      }
    }
    const std::size_t piece = can_block ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = ::write(fd, bytes.data(), piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_out(std::string_view utf8, std::optional<Clock::time_point> deadline) {
  return write_all(STDOUT_FILENO, utf8, deadline);
}
std::expected<void, std::error_code> write_err(std::string_view utf8) {
  return write_all(STDERR_FILENO, utf8, std::nullopt);
}

bool stderr_open() noexcept { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, std::error_code> read_stdin() {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::size_t, std::error_code> read_stdin_some(std::span<char> buffer, std::stop_token stop) {
  for (;;) {
    // The wait is cut into slices that look at the flag and the stop: a
    // signal may land on another thread and leave this one's poll running.
    if (g_interrupted || stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::interrupted));
    pollfd entry{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, 100);
    if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
    if (ready <= 0) continue;
    // POLLNVAL: no standard input at all.
    if (entry.revents & POLLNVAL) return 0;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait or a write in progress ends early and sees the flag.
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

bool interrupted() noexcept { return g_interrupted.load(); }

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(last_error());
  }
  ::close(fd);
  return {};
}

std::expected<bool, std::error_code> hold_lock(const std::filesystem::path& file) {
  // O_NONBLOCK: whatever lies at the path, the open never waits. The
  // descriptor stays open, and so the lock held, until the process ends.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string id = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::write(fd, id.data(), id.size()) < 0) {
        // Only who holds it is not said.
      }
      return true;
    }
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> open_to_others(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) {
    return std::nullopt;
  }
  // Quoted for a POSIX shell whenever it holds more than the plain characters.
  const std::string& path = dir.native();
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+:@%,=") == std::string::npos;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "chmod -R go-rwx " + (plain && path[0] != '-' ? path : quoted);
}

std::string_view default_home_rule() noexcept {
  return "$XDG_DATA_HOME/zol when that is absolute, else $HOME/.local/share/zol";
}

}  // namespace zol::cli::os

int main(int argc, char** argv) {
  // A reader that went away (zol listen | head) is a failed write, not a
  // signal that ends the process before it unregisters.
  ::signal(SIGPIPE, SIG_IGN);
  return zol::cli::run(argc, argv);
}
