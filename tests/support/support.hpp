#pragma once
// Test helpers: temporary directories and homes, scoped environment changes,
// and child processes that are this same test program run in another role.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/post.hpp>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace zol::test {

// A fresh directory under the system's temporary directory, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, removes) one environment variable and puts back its
// earlier value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets a variable to a value that is not valid text for the platform
// (invalid UTF-8 on POSIX, an unpaired surrogate on Windows).
void set_env_not_unicode(std::string_view name);

// The short 8.3 name that Windows gives the entry at the path; none when it
// has none, and on every other OS.
std::optional<std::string> short_name(const std::filesystem::path& p);
// Lets this process open at most `more` files or sockets beyond those it
// holds now, until the scope ends; children started meanwhile keep the
// lower limit. Not active where the OS has no such limit (Windows: handles
// are not counted). The sanitizers need descriptors of their own at exit.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int more);
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit();
  bool active() const noexcept { return active_; }

 private:
  bool active_ = false;
  std::uint64_t old_soft_ = 0;
};

// Sets the process's umask until the scope ends, then puts the old one back.
// Not active on Windows, which has none.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();
  bool active() const noexcept { return active_; }

 private:
  bool active_ = false;
  unsigned old_ = 0;
};

// A folder's access list as Windows keeps it: whether it is protected from
// its parent's, and the SIDs (as text) of its allow entries that reach the
// folder itself. The error says why there is none (POSIX has no such lists;
// Wine may keep none), for a skip.
struct AccessList {
  bool is_protected = false;
  std::vector<std::string> allowed;
};
std::expected<AccessList, std::string> access_list(const std::filesystem::path& p);
// Why a protected access list set on a new folder in `dir` does not read
// back as protected; none when it does.
std::optional<std::string> protected_lists_unsupported(const std::filesystem::path& dir);
// This process's user's SID as text; empty on POSIX.
std::string user_sid();

// The most memory this process has held in RAM at once, in bytes: the peak
// resident set (POSIX) or peak working set (Windows).
std::uint64_t peak_memory_bytes();

// Every test that touches the library gets a home of its own.
class TempHome : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const noexcept { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_{"ZOL_HOME", platform::path_to_utf8(dir_.path())};
};

// Waits until every file exists, checking every millisecond; false when
// `limit` passes first. Child processes meet this way under Wine too.
bool wait_for_files(const std::vector<std::filesystem::path>& files, std::chrono::seconds limit);
// A barrier of `count` processes: marks "<round>-<index>" in `dir` and waits
// for every other index's mark of the same round.
bool meet(const std::filesystem::path& dir, std::string_view round, int index, int count,
          std::chrono::seconds limit = std::chrono::seconds(120));

// Something other than a regular file at p: a FIFO, a bound AF_UNIX socket,
// or a character device node like /dev/zero or /dev/null, a new node of the
// test's own (so that a faulty rename can never replace the machine's).
// POSIX only; false on Windows or when the OS refuses.
enum class SpecialFile { Fifo, Socket, ZeroDevice, NullDevice };
bool make_special_file(const std::filesystem::path& p, SpecialFile kind);

// Holds a file open the way another program (a backup, a scanner, an
// editor) may on Windows, from the constructor (which creates a missing
// file) until release() or the end of the scope: sharing nothing, so that
// every other open fails with a sharing violation, or sharing reading only,
// so that nobody else can open it for writing. POSIX has no share modes, and
// there held() is false.
class FileHold {
 public:
  enum class Shares { Nothing, Reading };
  explicit FileHold(const std::filesystem::path& file, Shares shares = Shares::Reading);
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold() { release(); }
  bool held() const noexcept { return handle_ != nullptr; }
  void release() noexcept;

 private:
  void* handle_ = nullptr;
};

std::string read_bytes(const std::filesystem::path& p);
// The file's bytes once it exists and holds some; empty when `limit` passes
// first. Under Wine a file another process just renamed into place can read
// as empty for a moment.
std::string read_when_written(const std::filesystem::path& p, std::chrono::seconds limit);
void write_bytes(const std::filesystem::path& p, std::string_view bytes);

// Child roles: ZOL_TEST_CHILD(name) { ... return exit_code; } defines a role
// that spawn_child(name, args) runs in a new process of this program.
using ChildMain = int (*)(std::span<const std::string> args);
struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

#define ZOL_TEST_CHILD(name)                                                                  \
  static int name##_child_main(std::span<const std::string> args);                            \
  static const ::zol::test::ChildRegistrar name##_child_registrar(#name, &name##_child_main); \
  static int name##_child_main([[maybe_unused]] std::span<const std::string> args)

platform::Child spawn_child(std::string_view role, const std::vector<std::string>& args = {},
                            const platform::SpawnOptions& options = {});

// A running child of this program that lets no one else open its process
// for a query: on Windows its DACL is empty, so OpenProcess fails with access
// denied. The error is the reason why there is none here (a skip's text).
std::expected<platform::Child, std::string> spawn_unqueryable_child(const std::filesystem::path& dir);

// Another user for a child to run as: "nobody" (65534) on POSIX, when this
// process may switch a child to it (it runs as root); otherwise the reason
// why not, as a skip's text.
inline constexpr std::uint32_t OTHER_USER = 65534;
std::optional<std::string> other_user_unavailable();
// Makes the calling process (a child) run as OTHER_USER, group and user,
// for good; false when the OS refused.
bool become_other_user();

// Many processes racing round by round: run_rounds starts `count` children of
// `role` and returns their exit codes (-1 where waiting failed). Each child's
// role calls take_part_in_rounds, which meets the others in `sync` before
// every round and then runs `round(r, index)`, an error text when it failed.
// A child's exit code is its number of failed rounds (at most 90), or 98 when
// the others never came.
std::vector<int> run_rounds(std::string_view role, const std::filesystem::path& sync, int count, int rounds);
using RoundFn = std::function<std::optional<std::string>(int round, const std::string& index)>;
int take_part_in_rounds(std::span<const std::string> args, const RoundFn& round);

// deliver's answer as text, so that a failure shows it.
std::string outcome(const std::expected<post::Delivery, Error>& result);

}  // namespace zol::test
