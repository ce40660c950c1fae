#include <string>

#include "platform/windows/win32.hpp"
#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) {
  const wchar_t value[] = {L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(platform::win32::to_wide(name).c_str(), value);
}

FileHold::FileHold(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

void FileHold::release() noexcept {
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

}  // namespace zol::test
