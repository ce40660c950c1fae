/*
 * Wraps errno values as system-category error codes.
 */
#include <cerrno>

#include "platform/error.hpp"

namespace zol::platform {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// Call before anything else can overwrite errno.
std::error_code last_os_error() { return os_error(errno); }

bool is_sharing_violation(int) noexcept { return false; }

}  // namespace zol::platform
