// Portable: no OS headers in this file.
#include "platform/clock.hpp"

namespace zol::platform {

std::chrono::system_clock::time_point utc_now() noexcept { return std::chrono::system_clock::now(); }

}  // namespace zol::platform
