// A stand-in for the GitHub CLI. Each build of it behaves one way, chosen by
// ZOL_FAKE_GH_MODE at compile time, so a test picks a behaviour by putting
// that build's directory first on the search path. When ZOL_FAKE_GH_PID_FILE
// names a file, the stand-in writes its process id there once it has started
// (so a test can tell that it ran, and whether it is still alive).
//
// The spawn_* builds first start a child of their own (this program again,
// which sleeps a minute) and write its id to ZOL_FAKE_GH_CHILD_PID_FILE, then
// their own id; spawn_hang then sleeps a minute, spawn_ok ends with 0 at once.
//
// The behaviour "stores" stands in for another program that stores the
// user's answer while gh is probed: it puts the bytes of
// ZOL_FAKE_GH_STORE_FROM in place of the file ZOL_FAKE_GH_STORE_TO, then
// ends well.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifndef ZOL_FAKE_GH_MODE
#error "ZOL_FAKE_GH_MODE must name a behaviour"
#endif

namespace {

constexpr std::string_view SLEEPER = "--zol-fake-gh-sleeper";

void write_pid(const char* variable, std::uint32_t pid) {
  if (auto file = zol::platform::get_env(variable)) {
    (void)zol::platform::write_file(zol::platform::path_from_utf8(*file), std::to_string(pid));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  constexpr std::string_view mode = ZOL_FAKE_GH_MODE;
  if (argc > 1 && argv[1] == SLEEPER) {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode.starts_with("spawn_")) {
    const std::string args[] = {std::string(SLEEPER)};
    auto child = zol::platform::spawn(zol::platform::path_to_utf8(zol::platform::current_executable()), args);
    if (!child) return 4;
    write_pid("ZOL_FAKE_GH_CHILD_PID_FILE", child->id());
    write_pid("ZOL_FAKE_GH_PID_FILE", zol::platform::current_process_id());
    if (mode == "spawn_hang") std::this_thread::sleep_for(60s);
    // Without unwinding: the Child would take its process with it.
    std::_Exit(0);
  }

  write_pid("ZOL_FAKE_GH_PID_FILE", zol::platform::current_process_id());
  if (mode == "ok") {
    std::this_thread::sleep_for(50ms);
    return 0;
  }
  if (mode == "stores") {
    auto from = zol::platform::get_env("ZOL_FAKE_GH_STORE_FROM");
    auto to = zol::platform::get_env("ZOL_FAKE_GH_STORE_TO");
    if (!from || !to) return 4;
    auto bytes = zol::platform::read_file(zol::platform::path_from_utf8(*from));
    if (!bytes || !zol::platform::replace_file(zol::platform::path_from_utf8(*to), *bytes)) return 5;
    return 0;
  }
  if (mode == "fail") return 1;
  if (mode == "hang") {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "flood") {
    // Far more than any pipe buffer: a reader that never drains would block us.
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  return 3;
}
