#pragma once
// Portable: this header stays free of OS headers.

#include <system_error>

namespace zol::platform {

// The calling thread's last OS error (errno, or GetLastError on Windows) as an
// error_code whose message() is UTF-8 text.
std::error_code last_os_error();

// The same for an OS error number (errno value, or Win32/Winsock code).
std::error_code os_error(int code);

}  // namespace zol::platform
