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

}  // namespace

void Child::release() noexcept {
  if (pid_ != 0 && !reaped_) {
    (void)kill();
    (void)wait();
  }
  pid_ = 0;
}

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error());
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  return std::optional<int>(decode_status(status));
}

std::expected<int, std::error_code> Child::wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error());
  reaped_ = true;
  return decode_status(status);
}

std::expected<void, std::error_code> Child::kill() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return std::unexpected(last_os_error());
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

  pid_t pid = 0;
  // glibc reports a failed exec (no such program) as the result here.
  rc = ::posix_spawnp(&pid, prog.c_str(), fa.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  return Child(-1, static_cast<std::uint32_t>(pid));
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
