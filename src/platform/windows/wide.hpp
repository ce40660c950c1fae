#pragma once
// Text between the UTF-8 of the library and the UTF-16 of the Windows API.
// Plain C++: a program may include it without the Windows headers.

#include <optional>
#include <string>
#include <string_view>

namespace zol::platform {

// UTF-8 to UTF-16; invalid UTF-8 bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; none when the text holds a lone surrogate.
std::optional<std::string> narrow(std::wstring_view utf16);
// The same, with each lone surrogate as U+FFFD (for OS messages and display).
std::string narrow_lossy(std::wstring_view utf16);

}  // namespace zol::platform
