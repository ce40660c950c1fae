#include <cerrno>

#include "platform/error.hpp"

namespace zol::platform {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// Call before anything else can overwrite errno.
std::error_code last_os_error() { return os_error(errno); }

bool is_sharing_violation(int) noexcept { return false; }

OsFailure classify_os_error(int code) noexcept {
  switch (code) {
    case ENOENT:
      return OsFailure::NotFound;
    case ENOSPC:
    case EIO:
    case EROFS:
    case EDQUOT:
      return OsFailure::Storage;
    default:
      return OsFailure::Other;
  }
}

}  // namespace zol::platform
