#pragma once
// Portable: this header and text.cpp stay free of OS headers.

#include <cstddef>
#include <string_view>

namespace zol::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes) noexcept;
// The length in UTF-16 units of well-formed UTF-8: one a character, two for
// those above U+FFFF.
std::size_t utf16_length(std::string_view utf8) noexcept;

}  // namespace zol::platform
