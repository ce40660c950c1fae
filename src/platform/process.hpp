#pragma once
// Portable: this header stays free of OS headers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/scoped_handle.hpp"

namespace zol::platform {

enum class Stdio { Inherit, Null };

struct SpawnOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  bool no_window = false;  // Windows: CREATE_NO_WINDOW; ignored elsewhere
  // The child and everything it starts form a group of their own (POSIX: a
  // process group; Windows: a job), which ends as a whole: when the child is
  // killed, when it is seen to have ended, and when its Child goes. Not the
  // default: a caller may want what the child starts to live on, and on POSIX
  // the group takes the child out of the terminal's job control (Ctrl+C no
  // longer reaches it).
  bool own_group = false;
};

// The child's handles, kept as numbers so that this header needs no OS
// header: on Windows the process and job HANDLEs, closed with CloseHandle;
// on POSIX no handle, and a process group id, which nothing closes.
struct ChildHandleTraits {
  using type = std::intptr_t;
  static constexpr type invalid() noexcept { return -1; }
  static constexpr bool valid(type h) noexcept { return h != -1; }
  static void close(type h) noexcept;  // per OS
};
using ChildHandle = ScopedHandle<ChildHandleTraits>;

// A started child process. A child still running when its owner lets go of
// it is killed (with its group) and reaped, so none outlives its Child.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint32_t id() const noexcept { return pid_; }

  // The exit code when the child has ended (reaping it), none while it runs.
  // A child ended by a signal reports minus the signal number.
  std::expected<std::optional<int>, std::error_code> try_wait();
  std::expected<int, std::error_code> wait();
  std::expected<void, std::error_code> kill();

 private:
  friend std::expected<Child, std::error_code> spawn(std::string_view, std::span<const std::string>,
                                                     const SpawnOptions&);
  Child(std::intptr_t handle, std::intptr_t group, std::uint32_t pid) noexcept
      : handle_(handle), group_(group), pid_(pid) {}
  void release() noexcept;

  ChildHandle handle_;  // process HANDLE on Windows; unused on POSIX
  ChildHandle group_;   // with own_group: the job HANDLE on Windows, the process group id on POSIX
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
};

// Starts a program. A name with a directory is started as it stands. A name
// without one is looked up along PATH: on POSIX as the OS does it; on Windows
// only in the absolute entries of PATH, as {entry}\{name}.exe (never .bat or
// .cmd), and never in the working directory or the program's own folder,
// where anyone may have put a file of that name. Nothing found: an error.
std::expected<Child, std::error_code> spawn(std::string_view program, std::span<const std::string> args,
                                            const SpawnOptions& options = {});

std::uint32_t current_process_id() noexcept;
std::filesystem::path current_executable();

// True while a process with this id exists. A process that exists but will
// not let the caller query it counts as alive; id 0 is never alive.
bool process_alive(std::uint32_t pid) noexcept;

// Sleeps the calling thread for about `d`, also below a millisecond: on
// Windows, where Sleep and std::this_thread::sleep_for round such pauses to
// 0 or to the timer tick, through a high-resolution waitable timer.
void sleep_briefly(std::chrono::microseconds d) noexcept;

}  // namespace zol::platform
