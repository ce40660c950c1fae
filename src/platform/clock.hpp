#pragma once
// Portable: this header and clock.cpp stay free of OS headers.

#include <chrono>

namespace zol::platform {

// Wall-clock time (UTC by definition of system_clock since C++20), moved by
// the offset that tests set.
std::chrono::system_clock::time_point utc_now() noexcept;

// Tests move the library's wall clock by this much (zero: the system's).
void set_utc_offset(std::chrono::system_clock::duration offset) noexcept;

}  // namespace zol::platform
