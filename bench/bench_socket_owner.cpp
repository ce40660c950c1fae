// What one listener_held_by costs when a sender asks about a listener this
// process holds on loopback, IPv4 and IPv6, with the process holding `extra`
// more descriptors (open files of /dev/null) that the look through its
// descriptors must pass over.
//
//   bench_socket_owner [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <system_error>
#include <vector>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"

namespace {

using zol::platform::parse_socket_address;
using zol::platform::TcpListener;

void BM_ListenerHeldBy(benchmark::State& state) {
  auto listener = TcpListener::bind(*parse_socket_address(state.range(0) == 6 ? "[::1]:0" : "127.0.0.1:0"));
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  std::vector<int> extra;
  for (int i = 0; i < state.range(1); ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto pid = zol::platform::current_process_id();
  for (auto _ : state) {
    auto held = zol::platform::listener_held_by(listener->local_address(), pid);
    if (!held || !*held) {
      state.SkipWithError(held ? "not held" : held.error().message().c_str());
      break;
    }
  }
  for (const int fd : extra) ::close(fd);
}

BENCHMARK(BM_ListenerHeldBy)->ArgNames({"family", "extra_fds"})->ArgsProduct({{4, 6}, {0, 100, 1000}});

// What the inbox's look at the far end of one accepted connection costs:
// getsockname, getpeername and peer_user, with `others` more loopback
// connections open on the machine.
void BM_PeerUser(benchmark::State& state) {
  auto listener = TcpListener::bind(*parse_socket_address(state.range(0) == 6 ? "[::1]:0" : "127.0.0.1:0"));
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  std::vector<zol::platform::TcpStream> held;
  for (int i = 0; i <= state.range(1); ++i) {
    auto out = zol::platform::connect(listener->local_address(), std::chrono::seconds(5));
    auto in = listener->accept(std::chrono::seconds(5));
    if (!out || !in) {
      state.SkipWithError("could not connect");
      return;
    }
    held.push_back(std::move(*out));
    held.push_back(std::move(*in));
  }
  const zol::platform::TcpStream& accepted = held.back();
  for (auto _ : state) {
    const auto near = accepted.local_address();
    const auto far = accepted.peer_address();
    const auto user = near && far ? zol::platform::peer_user(*near, *far)
                                  : std::expected<zol::platform::PeerUser, std::error_code>(
                                        std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)));
    if (!user || !user->ours) {
      state.SkipWithError(user ? "not ours" : user.error().message().c_str());
      break;
    }
  }
}

BENCHMARK(BM_PeerUser)->ArgNames({"family", "others"})->ArgsProduct({{4, 6}, {0, 100, 400}});

}  // namespace

BENCHMARK_MAIN();
