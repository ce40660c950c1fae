/*
 * Reads, sets and removes variables of this process's environment, converting between the
 * program's UTF-8 and the UTF-16 of the wide Win32 calls.
 */
#include <string>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace zol::platform {

std::expected<std::string, EnvError> get_env(std::string_view name) {
  const std::wstring wname = widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    // An empty value also returns 0; only the error code tells it from unset.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvError::NotPresent);
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // A value of 300 units makes the first call return 301; the second, with room for 301, returns
    // 300 and ends the loop. It loops because another thread may lengthen the value between calls.
    buf.resize(n);  // n counts the terminator when the buffer was too small
  }
  auto text = narrow(buf);
  if (!text) return std::unexpected(EnvError::NotUnicode);
  return std::move(*text);
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, std::error_code> remove_env(std::string_view name) {
  // A null value deletes the variable; one that is already absent counts as removed.
  if (!::SetEnvironmentVariableW(widen(name).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ENVVAR_NOT_FOUND) return std::unexpected(os_error(static_cast<int>(err)));
  }
  return {};
}

}  // namespace zol::platform
