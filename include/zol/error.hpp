#pragma once
// The one error of the public interface: what was being done, and why it
// failed, with the cause kept rather than replaced by a description.

#include <string>
#include <string_view>
#include <system_error>

namespace zol {

class Error {
 public:
  // What a caller can do about the failure, whatever its source. Nested
  // because it describes an Error and nothing else.
  enum class Kind {
    // None of the others: a failure a caller can only report.
    Other,
    // Another connection held the database's lock, or another program a
    // lock of its own, for longer than the wait's budget.
    Busy,
    // Another program holds one of the files open without sharing it
    // (Windows); it passes when that program lets go.
    Held,
    // The library's own rules refuse the request; nothing was touched.
    Refused,
    // What the request names is not there.
    NotFound,
    // The storage failed: a full disk, a corrupt or read-only database, an
    // I/O error.
    Io,
    // Any other OS failure: code() says which.
    Os,
  };

  Error() = default;

  // An operating-system (or standard library) failure while doing `context`;
  // the kind follows from the cause.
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
  // The same while doing `context`, for a refusal whose reason is a code of
  // its own: message() reads "context: " and that code's text.
  static Error refused(std::string context, std::error_code why);
  // A wait for a lock that another program kept past its budget, while
  // doing `context`; `cause` is what the wait answered.
  static Error busy(std::string context, std::error_code cause);

  // The same failure, seen from the operation that called the one that
  // failed: message() then reads "outer: context: cause". The kind and the
  // cause stay as they were.
  [[nodiscard]] Error within(std::string_view outer) &&;

  Kind kind() const noexcept { return kind_; }
  // Busy or Held: what was needed is another's for now, so the same request
  // may succeed later; nothing is wrong with it or with the storage.
  bool busy() const noexcept { return kind_ == Kind::Busy || kind_ == Kind::Held; }

  const std::string& context() const noexcept { return context_; }
  // The OS cause (for a SQLite failure, the OS error behind it, if known).
  std::error_code code() const noexcept { return code_; }
  // SQLite's extended result code; 0 when the cause is not SQLite.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // The OS's own error number behind a SQLite failure, else 0.
  int system_errno() const noexcept { return system_errno_; }
  bool held() const noexcept { return kind_ == Kind::Held; }

  // "context: cause", where the cause is the OS's or SQLite's own text.
  std::string message() const;

 private:
  std::string context_;
  std::string cause_;
  std::error_code code_;
  int sqlite_code_ = 0;
  int system_errno_ = 0;
  Kind kind_ = Kind::Other;
};

}  // namespace zol
