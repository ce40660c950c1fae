#include <string>

#include "platform/windows/win32.hpp"
#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) {
  const wchar_t value[] = {L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(platform::win32::to_wide(name).c_str(), value);
}

std::optional<std::string> short_name(const std::filesystem::path& p) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetShortPathNameW(p.c_str(), buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return platform::path_to_utf8(std::filesystem::path(std::wstring(buf, n)).filename());
}

bool make_fifo(const std::filesystem::path&) { return false; }

}  // namespace zol::test
