/*
 * Reads, sets and removes environment variables through the C library, with failures handed back
 * as error values.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace zol::platform {

std::expected<std::string, EnvError> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvError::NotPresent);
  // Copied at once, since a later setenv or unsetenv may change or free what getenv points to.
  std::string text(value);
  if (!valid_utf8(text)) return std::unexpected(EnvError::NotUnicode);
  return text;
}

std::expected<void, std::error_code> set_env(std::string_view name, std::string_view value) {
  // The 1 replaces a value already set.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, std::error_code> remove_env(std::string_view name) {
  // Removing a name that isn't set succeeds.
  if (::unsetenv(std::string(name).c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace zol::platform
