// Portable: no OS headers in this file.
#include "platform/clock.hpp"

#include <atomic>

namespace zol::platform {
namespace {

std::atomic<std::chrono::system_clock::rep> offset{0};

}  // namespace

std::chrono::system_clock::time_point utc_now() noexcept {
  return std::chrono::system_clock::now() + std::chrono::system_clock::duration(offset.load(std::memory_order_relaxed));
}

void set_utc_offset(std::chrono::system_clock::duration by) noexcept {
  offset.store(by.count(), std::memory_order_relaxed);
}

}  // namespace zol::platform
