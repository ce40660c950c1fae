#pragma once
// Portable: this header and clock.cpp stay free of OS headers.

#include <chrono>

namespace zol::platform {

// Wall-clock time (UTC by definition of system_clock since C++20).
std::chrono::system_clock::time_point utc_now() noexcept;

}  // namespace zol::platform
