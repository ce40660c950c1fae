#pragma once
// Shared by the fuzz targets: a private home for the whole fuzzing process,
// and a failure that libFuzzer records as a crash with its input.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace zol::fuzz {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "\nfuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// A fresh temporary directory, removed when the process exits normally (a
// crash leaves it for the post-mortem; scripts/fuzz runs with a scratch
// TMPDIR that it removes itself).
inline const std::filesystem::path& temp_root() {
  // Never destroyed, so that the exit handler still finds it.
  static const std::filesystem::path* const root = [] {
    auto dir = platform::make_temp_dir();
    if (!dir) fail("cannot create a temporary directory: " + dir.error().message());
    return new std::filesystem::path(*dir);
  }();
  static const int cleanup = std::atexit([] { platform::remove_all(*root); });
  (void)cleanup;
  return *root;
}

// Points ZOL_HOME at `relative` below the temporary root, once per process.
inline std::filesystem::path enter_home(const std::filesystem::path& relative) {
  const std::filesystem::path home = temp_root() / relative;
  if (!platform::set_env("ZOL_HOME", platform::path_to_utf8(home))) fail("cannot set ZOL_HOME");
  return home;
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zol::fuzz
