#include <string>

#include "platform/windows/win32.hpp"
#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) {
  const wchar_t value[] = {L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(platform::win32::to_wide(name).c_str(), value);
}

DescriptorLimit::DescriptorLimit(int) {}
DescriptorLimit::~DescriptorLimit() = default;

}  // namespace zol::test
