#include "platform/error.hpp"

#include <sqlite3.h>

#include <zol/error.hpp>

namespace zol {
namespace {

// Told by the category's address and the number, never by a call on the
// category: an error made in a process out of descriptors (where a
// sanitizer's check of such a call needs one) must still come out whole.
// The OS's own numbers are the platform's to read; a sharing violation is
// one of them, since POSIX's nearest condition ("device or resource busy")
// also means a mount point in use.
Error::Kind kind_of(std::error_code cause) {
  const std::error_category* category = &cause.category();
  // The standard library's system errors carry the same numbers as the
  // platform's (errno, or Win32 codes on Windows).
  if (category == &platform::os_error(0).category() || category == &std::system_category()) {
    switch (platform::classify_os_error(cause.value())) {
      case platform::OsFailure::NotFound:
        return Error::Kind::NotFound;
      case platform::OsFailure::Storage:
        return Error::Kind::Io;
      case platform::OsFailure::Sharing:
        return Error::Kind::Held;
      case platform::OsFailure::Other:
        return Error::Kind::Os;
    }
  }
  if (category == &std::generic_category()) {
    switch (static_cast<std::errc>(cause.value())) {
      case std::errc::no_such_file_or_directory:
        return Error::Kind::NotFound;
      case std::errc::no_space_on_device:
      case std::errc::io_error:
      case std::errc::read_only_file_system:
        return Error::Kind::Io;
      default:
        return Error::Kind::Os;
    }
  }
  return Error::Kind::Os;
}

Error::Kind kind_of(int sqlite_code, int system_errno, bool held) {
  if (held) return Error::Kind::Held;
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    // A WAL index that stayed unusable: a lock that was not to be had.
    case SQLITE_PROTOCOL:
      return Error::Kind::Busy;
    case SQLITE_CANTOPEN:
      // SQLite's text names only its own step; the OS's error says whether
      // the file was missing or the storage failed.
      return system_errno != 0 ? kind_of(platform::os_error(system_errno)) : Error::Kind::Io;
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
    case SQLITE_NOTADB:
      return Error::Kind::Io;
    default:
      return Error::Kind::Other;
  }
}

}  // namespace

Error Error::os(std::string context, std::error_code cause) {
  Error e;
  e.context_ = std::move(context);
  e.cause_ = cause.message();
  e.code_ = cause;
  e.kind_ = kind_of(cause);
  return e;
}

Error Error::sqlite(std::string context, int sqlite_code, std::string text, int system_errno, bool held) {
  Error e;
  e.context_ = std::move(context);
  e.cause_ = std::move(text);
  e.sqlite_code_ = sqlite_code;
  e.system_errno_ = system_errno;
  e.kind_ = kind_of(sqlite_code, system_errno, held);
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
  e.kind_ = Kind::Refused;
  return e;
}

Error Error::refused(std::string context, std::error_code why) {
  Error e = os(std::move(context), why);
  e.kind_ = Kind::Refused;
  return e;
}

Error Error::busy(std::string context, std::error_code cause) {
  Error e = os(std::move(context), cause);
  e.kind_ = Kind::Busy;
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
