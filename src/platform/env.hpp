#pragma once
// Portable: this header stays free of OS headers.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zol::platform {

enum class EnvError { NotPresent, NotUnicode };

constexpr std::string_view describe(EnvError e) noexcept {
  return e == EnvError::NotPresent ? "environment variable not found"
                                   : "environment variable was not valid unicode";
}

// The value as UTF-8. On Windows it is read with the wide API; a value that
// is not valid UTF-16 is NotUnicode. On POSIX, invalid UTF-8 is NotUnicode.
std::expected<std::string, EnvError> get_env(std::string_view name);

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value);
std::expected<void, std::error_code> remove_env(std::string_view name);

}  // namespace zol::platform
