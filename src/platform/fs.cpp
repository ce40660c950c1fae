// Portable: no OS headers in this file.
#include "platform/fs.hpp"

#include <atomic>
#include <chrono>
#include <random>

#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace zol::platform {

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

}  // namespace zol::platform
