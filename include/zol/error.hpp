#pragma once
// What the spool and registry operations give back when they fail.

#include <string>
#include <system_error>

namespace zol::db {

// A SQLite failure (its extended result code and message), or a wrapped
// error from elsewhere (a perch directory that cannot be created).
struct DbError {
  int sqlite_code = 0;  // 0 when the cause is not SQLite
  std::error_code cause;
  std::string detail;  // SQLite's message, or a description of the cause
  // The OS error behind a SQLite failure, when SQLite or a look at the
  // database's files found one (else 0), and whether the failure came from
  // another program holding one of those files open without sharing it for
  // writing (Windows), which passes when that program lets go.
  int system_errno = 0;
  bool held = false;

  static DbError from_sqlite(int code, std::string detail);
  static DbError from_error_code(std::error_code cause, std::string detail = {});

  std::string message() const;
};

}  // namespace zol::db
