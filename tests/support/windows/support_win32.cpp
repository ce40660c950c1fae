#include <string>

#include "platform/windows/win32.hpp"
#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) {
  const wchar_t value[] = {L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(platform::win32::to_wide(name).c_str(), value);
}

bool make_special_file(const std::filesystem::path&, SpecialFile) { return false; }

ExclusiveHold::ExclusiveHold(const std::filesystem::path& p) {
  const HANDLE h =
      ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(h);
}

void ExclusiveHold::release() noexcept {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
}

}  // namespace zol::test
