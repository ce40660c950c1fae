# Third-party code: SQLite, nlohmann::json, GoogleTest, Google Benchmark.

# Every SQLite before 3.51.3 can corrupt a WAL database when several
# connections write and checkpoint at once, which is how senders use a spool.
set(ZOL_SQLITE_MIN_VERSION 3.51.3)
set(ZOL_SQLITE_VERSION 3.53.2)
set(ZOL_SQLITE_SHA256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)

if(ZOL_USE_SYSTEM_SQLITE)
  find_package(SQLite3 REQUIRED)
  if(SQLite3_VERSION VERSION_LESS ZOL_SQLITE_MIN_VERSION)
    message(FATAL_ERROR "SQLite ${SQLite3_VERSION} is too old: ${ZOL_SQLITE_MIN_VERSION} or newer is required")
  endif()
  add_library(zol_sqlite3 INTERFACE)
  target_link_libraries(zol_sqlite3 INTERFACE SQLite::SQLite3)
else()
  # In the binary tree, so that a project that adds zol as a subdirectory
  # (or with FetchContent) finds it in its own build, not in zol's sources.
  set(ZOL_SQLITE_DIR "${CMAKE_BINARY_DIR}/_deps/sqlite-${ZOL_SQLITE_VERSION}"
      CACHE PATH "Directory holding the SQLite ${ZOL_SQLITE_VERSION} amalgamation (sqlite3.c, sqlite3.h)")
  option(ZOL_FETCH_SQLITE "Fetch the SQLite amalgamation into ZOL_SQLITE_DIR at configure time when it is missing" OFF)
  set(_sqlite_c "${ZOL_SQLITE_DIR}/sqlite3.c")
  set(_sqlite_fetch "\"${CMAKE_COMMAND}\" -DZOL_SQLITE_DIR=\"${ZOL_SQLITE_DIR}\" -P \"${CMAKE_CURRENT_LIST_DIR}/fetch_sqlite.cmake\"")
  if(NOT EXISTS "${_sqlite_c}" AND ZOL_FETCH_SQLITE)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DZOL_SQLITE_DIR=${ZOL_SQLITE_DIR}"
      -P "${CMAKE_CURRENT_LIST_DIR}/fetch_sqlite.cmake" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  if(NOT EXISTS "${_sqlite_c}")
    message(FATAL_ERROR "No SQLite amalgamation in ZOL_SQLITE_DIR (${ZOL_SQLITE_DIR}). Fetch it with\n"
      "  ${_sqlite_fetch}\n"
      "(needs npm), configure with -DZOL_FETCH_SQLITE=ON to do that here, or point -DZOL_SQLITE_DIR at a "
      "directory that holds sqlite3.c and sqlite3.h of SQLite ${ZOL_SQLITE_VERSION}.")
  endif()
  file(SHA256 "${_sqlite_c}" _sqlite_hash)
  if(NOT _sqlite_hash STREQUAL ZOL_SQLITE_SHA256)
    message(FATAL_ERROR "${_sqlite_c} has sha256 ${_sqlite_hash}, expected ${ZOL_SQLITE_SHA256}")
  endif()
  add_library(zol_sqlite3 STATIC "${_sqlite_c}")
  # sqlite3.h is for this project's own tests only: it is not installed.
  target_include_directories(zol_sqlite3 SYSTEM PUBLIC "$<BUILD_INTERFACE:${ZOL_SQLITE_DIR}>")
  target_compile_definitions(zol_sqlite3 PRIVATE
    SQLITE_THREADSAFE=1
    SQLITE_OMIT_LOAD_EXTENSION=1
    SQLITE_DQS=0)
  set_target_properties(zol_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(NOT WIN32)
    find_package(Threads REQUIRED)
    target_link_libraries(zol_sqlite3 PUBLIC Threads::Threads m)
  endif()
endif()
set_target_properties(zol_sqlite3 PROPERTIES EXPORT_NAME sqlite3)
add_library(zol::sqlite3 ALIAS zol_sqlite3)

# nlohmann::json is header-only. A cross build must not see the host's
# /usr/include, so its headers are copied into a directory of their own.
find_package(nlohmann_json 3.11 CONFIG QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(ZOL_NLOHMANN_HOST_INCLUDE nlohmann/json.hpp
    PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT ZOL_NLOHMANN_HOST_INCLUDE)
    message(FATAL_ERROR "nlohmann/json.hpp not found (Debian: nlohmann-json3-dev)")
  endif()
  set(_nlohmann_dir "${CMAKE_BINARY_DIR}/_deps/nlohmann/include")
  file(COPY "${ZOL_NLOHMANN_HOST_INCLUDE}/nlohmann" DESTINATION "${_nlohmann_dir}")
  add_library(zol_nlohmann_json INTERFACE)
  target_include_directories(zol_nlohmann_json SYSTEM INTERFACE "$<BUILD_INTERFACE:${_nlohmann_dir}>")
  add_library(nlohmann_json::nlohmann_json ALIAS zol_nlohmann_json)
endif()

if(ZOL_BUILD_TESTS OR ZOL_BUILD_CHECKS)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest as sources for other targets.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

if(ZOL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
