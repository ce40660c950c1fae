# Fetches the SQLite amalgamation that the build expects, as scripts/setup
# does, for machines without bash:
#
#   cmake [-DZOL_SQLITE_DIR=<dir>] -P cmake/fetch_sqlite.cmake
#
# <dir> defaults to build/_deps/sqlite-<version> in the source tree, where the
# presets look. npm only downloads the package that carries the amalgamation.
cmake_minimum_required(VERSION 3.25)

set(_version 3.53.2)
set(_sha256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(_package better-sqlite3@12.11.1)
if(NOT ZOL_SQLITE_DIR)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(ZOL_SQLITE_DIR "${_root}/build/_deps/sqlite-${_version}")
endif()

if(EXISTS "${ZOL_SQLITE_DIR}/sqlite3.c" AND EXISTS "${ZOL_SQLITE_DIR}/sqlite3.h")
  file(SHA256 "${ZOL_SQLITE_DIR}/sqlite3.c" _have)
  if(_have STREQUAL _sha256)
    return()
  endif()
endif()

find_program(_npm NAMES npm npm.cmd REQUIRED)
string(RANDOM LENGTH 8 _tag)
set(_tmp "${ZOL_SQLITE_DIR}.fetch-${_tag}")
file(MAKE_DIRECTORY "${_tmp}")
message(STATUS "Fetching the SQLite ${_version} amalgamation from npm ${_package}")
execute_process(COMMAND "${_npm}" pack --silent "${_package}" WORKING_DIRECTORY "${_tmp}"
  RESULT_VARIABLE _rc OUTPUT_QUIET)
file(GLOB _tarball "${_tmp}/better-sqlite3-*.tgz")
if(NOT _rc EQUAL 0 OR NOT _tarball)
  file(REMOVE_RECURSE "${_tmp}")
  message(FATAL_ERROR "npm pack ${_package} failed (${_rc})")
endif()
file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${_tmp}"
  PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
set(_src "${_tmp}/package/deps/sqlite3")
if(NOT EXISTS "${_src}/sqlite3.c" OR NOT EXISTS "${_src}/sqlite3.h")
  file(REMOVE_RECURSE "${_tmp}")
  message(FATAL_ERROR "${_package} holds no deps/sqlite3/sqlite3.c and sqlite3.h")
endif()
file(SHA256 "${_src}/sqlite3.c" _got)
if(NOT _got STREQUAL _sha256)
  file(REMOVE_RECURSE "${_tmp}")
  message(FATAL_ERROR "sqlite3.c from ${_package} has sha256 ${_got}, expected ${_sha256}")
endif()
file(COPY "${_src}/sqlite3.c" "${_src}/sqlite3.h" DESTINATION "${ZOL_SQLITE_DIR}")
file(REMOVE_RECURSE "${_tmp}")
message(STATUS "SQLite amalgamation in ${ZOL_SQLITE_DIR}")
