#include "platform/error.hpp"

#include <zol/error.hpp>

namespace zol {

Error Error::os(std::string context, std::error_code cause) {
  Error e;
  e.context_ = std::move(context);
  e.cause_ = cause.message();
  e.code_ = cause;
  return e;
}

Error Error::sqlite(std::string context, int sqlite_code, std::string text, int system_errno, bool held) {
  Error e;
  e.context_ = std::move(context);
  e.cause_ = std::move(text);
  e.sqlite_code_ = sqlite_code;
  e.system_errno_ = system_errno;
  e.held_ = held;
  if (system_errno != 0) {
    e.code_ = platform::os_error(system_errno);
    // SQLite's text names its own step ("unable to open database file"),
    // the OS's says why.
    e.cause_ += " (" + e.code_.message() + ")";
  }
  // SQLite's text ("attempt to write a readonly database") hides the reason
  // a user can act on.
  if (held) e.cause_ += ": another program holds the file open; try again once it lets go";
  return e;
}

Error Error::refused(std::string reason) {
  Error e;
  e.cause_ = std::move(reason);
  e.code_ = std::make_error_code(std::errc::invalid_argument);
  return e;
}

Error Error::within(std::string_view outer) && {
  if (outer.empty()) return std::move(*this);
  context_ = context_.empty() ? std::string(outer) : std::string(outer) + ": " + context_;
  return std::move(*this);
}

std::string Error::message() const {
  if (context_.empty()) return cause_;
  if (cause_.empty()) return context_;
  return context_ + ": " + cause_;
}

}  // namespace zol
