#pragma once
// Portable: this header stays free of OS headers.

#include <system_error>

namespace zol::platform {

// The calling thread's last OS error (errno, or GetLastError on Windows) as an
// error_code whose message() is UTF-8 text.
std::error_code last_os_error();

// The same for an OS error number (errno value, or Win32/Winsock code).
std::error_code os_error(int code);

// True for the errors of a file that another program holds open without
// sharing it (Windows: sharing and lock violations), which go away when the
// other program lets go. Always false on POSIX, which has no such holds.
bool is_sharing_violation(int system_errno) noexcept;

// What an OS error number (of os_error's category) says about the storage,
// told by number: no call on a category, so that it also holds in a process
// that has run out of descriptors.
enum class OsFailure { NotFound, Storage, Sharing, Other };
OsFailure classify_os_error(int code) noexcept;

}  // namespace zol::platform
