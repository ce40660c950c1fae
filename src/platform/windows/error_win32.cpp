/*
 * Wraps Windows error codes in std::error_code with UTF-8 messages, and sorts bare codes into
 * coarse failure kinds. os_error attaches the category, last_os_error feeds it the calling
 * thread's last error, and text is formatted only when message is called.
 */
#include <string>

#include "platform/error.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace zol::platform {
namespace {

// std::system_category() on MinGW formats through the ANSI code page; this
// one asks for UTF-16 and converts, so messages are UTF-8 everywhere.
class Utf8SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, so the argument is really the address of buf, hence the
    // cast. Inserts such as %1 stay as text because no arguments are passed.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) {
      std::wstring_view w(buf, n);
      while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
      text = narrow_lossy(w);
    }
    if (buf != nullptr) ::LocalFree(buf);
    // Unsigned here, signed in the suffix: -2147467259 gives "Windows error 2147500037 (os error
    // -2147467259)".
    if (text.empty()) text = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text + " (os error " + std::to_string(code) + ")";
  }
  // Without this mapping, comparing a code with a std::errc value would never match.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

std::error_code os_error(int code) {
  // An error_code points to its category, and categories compare by address, so one static object
  // serves all.
  static const Utf8SystemCategory category;
  return {code, category};
}

std::error_code last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

bool is_sharing_violation(int system_errno) noexcept {
  return system_errno == ERROR_SHARING_VIOLATION || system_errno == ERROR_LOCK_VIOLATION;
}

OsFailure classify_os_error(int code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return OsFailure::NotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_WRITE_PROTECT:
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return OsFailure::Storage;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return OsFailure::Sharing;
    default:
      return OsFailure::Other;
  }
}

}  // namespace zol::platform
