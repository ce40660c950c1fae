#pragma once
// The one error of the public interface: what was being done, and why it
// failed, with the cause kept rather than replaced by a description.

#include <string>
#include <string_view>
#include <system_error>

namespace zol {

class Error {
 public:
  Error() = default;

  // An operating-system (or standard library) failure while doing `context`.
  static Error os(std::string context, std::error_code cause);
  // A SQLite failure: its extended result code and SQLite's own text. The OS
  // error behind it, when SQLite or a look at the database's files found one,
  // becomes code(); `held` says that the cause was another program holding
  // one of those files open without sharing it (Windows), which passes when
  // that program lets go.
  static Error sqlite(std::string context, int sqlite_code, std::string text, int system_errno = 0, bool held = false);
  // A request that the library's own rules refuse: code() is
  // std::errc::invalid_argument and the reason is the whole message.
  static Error refused(std::string reason);

  // The same failure, seen from the operation that called the one that
  // failed: message() then reads "outer: context: cause".
  Error within(std::string_view outer) &&;

  const std::string& context() const noexcept { return context_; }
  // The OS cause (for a SQLite failure, the OS error behind it, if known).
  std::error_code code() const noexcept { return code_; }
  // SQLite's extended result code; 0 when the cause is not SQLite.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // The OS's own error number behind a SQLite failure, else 0.
  int system_errno() const noexcept { return system_errno_; }
  bool held() const noexcept { return held_; }

  // "context: cause", where the cause is the OS's or SQLite's own text.
  std::string message() const;

 private:
  std::string context_;
  std::string cause_;
  std::error_code code_;
  int sqlite_code_ = 0;
  int system_errno_ = 0;
  bool held_ = false;
};

}  // namespace zol
