#pragma once
// Portable: this header and text.cpp stay free of OS headers.

#include <string_view>

namespace zol::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace zol::platform
