#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace zol::platform {
namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  int null_stream(int fd, int flags) { return ::posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  // Group id 0: the child leads a new group whose id is its own pid.
  int own_group() {
    const int rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    return rc ? rc : ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP);
  }
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Reaps the child once it has ended; none while it runs (without `block`).
// A group is killed before its leader is reaped: until then the leader's
// zombie keeps the group id from being handed to anyone else.
std::expected<std::optional<int>, std::error_code> reap(pid_t pid, bool group, bool block) {
  if (group) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(last_os_error());
    if (info.si_pid == 0) return std::optional<int>();
    (void)::kill(-pid, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error());
  if (r == 0) return std::optional<int>();
  return std::optional<int>(decode_status(status));
}

}  // namespace

// A process group id is no handle: nothing to close.
void ChildHandleTraits::close(std::intptr_t) noexcept {}

void Child::release() noexcept {
  if (pid_ != 0 && !reaped_) {
    (void)kill();
    (void)wait();
  }
  pid_ = 0;
}

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto status = reap(static_cast<pid_t>(pid_), static_cast<bool>(group_), false);
  if (status && *status) reaped_ = true;
  return status;
}

std::expected<int, std::error_code> Child::wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto status = reap(static_cast<pid_t>(pid_), static_cast<bool>(group_), true);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  reaped_ = true;
  return **status;
}

std::expected<void, std::error_code> Child::kill() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  // The group id is the leader's pid, safe to use while the leader is unreaped.
  const pid_t target = static_cast<bool>(group_) ? -static_cast<pid_t>(group_.get()) : static_cast<pid_t>(pid_);
  if (::kill(target, SIGKILL) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<Child, std::error_code> spawn(std::string_view program, std::span<const std::string> args,
                                            const SpawnOptions& options) {
  std::string prog(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  FileActions fa;
  if (!fa.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  int rc = 0;
  if (options.in == Stdio::Null) rc = rc ? rc : fa.null_stream(STDIN_FILENO, O_RDONLY);
  if (options.out == Stdio::Null) rc = rc ? rc : fa.null_stream(STDOUT_FILENO, O_WRONLY);
  if (options.err == Stdio::Null) rc = rc ? rc : fa.null_stream(STDERR_FILENO, O_WRONLY);
  if (rc != 0) return std::unexpected(os_error(rc));

  SpawnAttr attr;
  if (!attr.ok()) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  if (options.own_group) {
    if (const int r = attr.own_group(); r != 0) return std::unexpected(os_error(r));
  }

  pid_t pid = 0;
  // posix_spawnp searches PATH alone, as every shell does: a `.` or an empty
  // entry there (which would find a planted program in the working
  // directory) is the user's own choice, not ours to override.
  // glibc reports a failed exec (no such program) as the result here.
  rc = ::posix_spawnp(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  return Child(-1, options.own_group ? static_cast<std::intptr_t>(pid) : -1, static_cast<std::uint32_t>(pid));
}

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool process_alive(std::uint32_t pid) noexcept {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // EPERM: the process exists but belongs to someone else; its existence is
  // still known to us, as it would be through /proc.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has exited; only its exit status is left for its parent.
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size()) {
        const char state = line[close + 2];
        if (state == 'Z' || state == 'X') return false;
      }
    }
  } catch (...) {
  }
  return true;
}

void sleep_briefly(std::chrono::microseconds d) noexcept { std::this_thread::sleep_for(d); }

}  // namespace zol::platform
