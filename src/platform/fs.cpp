// Portable: no OS headers in this file.
#include "platform/fs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "platform/fs_os.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace zol::platform {

namespace {

std::expected<void, std::error_code> create_missing(const fs::path& p, bool home) {
  if (p.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The missing part of the path, deepest first; the walk stops at whatever
  // is there, and making a directory below a file then fails as it should.
  std::vector<fs::path> missing;
  for (fs::path at = p; !at.empty();) {
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
    if (auto made = fs_os::create_directory(*dir, home && &*dir == &missing.front()); !made) return made;
  }
  // Something already at the path is fine only when it is a directory.
  if (missing.empty() && !platform::is_directory(p))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_directories(const fs::path& p) { return create_missing(p, false); }

std::expected<void, std::error_code> create_home_directories(const fs::path& p) { return create_missing(p, true); }

void remove_all(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path fs_os::temp_beside(const fs::path& target) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(unique_name_bits()));
  fs::path temp = target;
  temp += suffix;
  return temp;
}

fs::path final_link_target(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

namespace {

std::uint64_t seed() noexcept {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the pid, the clock and the counter still differ.
    return 0;
  }
}

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t unique_name_bits() noexcept {
  static const std::uint64_t base = seed();
  static std::atomic<std::uint64_t> counter{0};
  const auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The pid is taken on every call: a forked child shares base and counter.
  const std::uint64_t pid = current_process_id();
  return mix(base ^ mix(tick ^ (pid << 40)) ^ mix(counter.fetch_add(1, std::memory_order_relaxed) + 1));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != invalid) fs_os::unlock_file(handle_);
    handle_ = std::exchange(other.handle_, invalid);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != invalid) fs_os::unlock_file(handle_);
}

std::expected<FileLock, std::error_code> lock_file(const fs::path& p, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  FileLock lock;
  // Short random pauses: a waiter that slept long would let the others take
  // the lock in turns past its whole budget.
  thread_local std::minstd_rand pauses(static_cast<std::minstd_rand::result_type>(unique_name_bits()));
  std::uniform_int_distribution<int> micros(500, 3000);
  for (;;) {
    const auto taken = fs_os::try_lock_file(p, lock.handle_);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
    sleep_briefly(std::min<std::chrono::microseconds>(std::chrono::microseconds(micros(pauses)),
                                                      std::chrono::ceil<std::chrono::microseconds>(deadline - now)));
  }
}

}  // namespace zol::platform
