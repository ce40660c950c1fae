#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "platform/socket_owner_os.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using namespace zol::platform;
namespace os = zol::platform::socket_owner_os;

namespace {

SocketAddress address_of(std::string_view text) {
  const auto parsed = parse_socket_address(text);
  if (!parsed) throw std::runtime_error("unparsable test address " + std::string(text));
  return *parsed;
}

std::string utf8(const std::filesystem::path& p) { return path_to_utf8(p); }

// Which socket a connect reaches, from rows as the OS would list them: one
// pool of rows on port 4000, each case listing the ones present.
struct PoolRow {
  const char* local;
  bool v6_only;
};
constexpr PoolRow pool[] = {
    {"127.0.0.1:4000", false},           // 0
    {"0.0.0.0:4000", false},             // 1
    {"[::]:4000", false},                // 2: dual-stack
    {"[::ffff:127.0.0.1]:4000", false},  // 3
    {"[::]:4000", true},                 // 4: IPv6 only
    {"127.0.0.2:4000", false},           // 5
    {"[::1]:4000", false},               // 6
    {"127.0.0.1:4001", false},           // 7
    {"127.0.0.1:4000", false},           // 8: a second socket on 0's address (port reuse)
};

struct ReachCase {
  const char* name;
  const char* dialled;
  std::vector<int> present;
  std::vector<int> reached;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class Reach : public zol::test::TempHome, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(Reach, PicksTheSocketAConnectReaches) {
  const ReachCase& c = GetParam();
  std::vector<os::TcpRow> v4, v6;
  for (const int i : c.present) {
    os::TcpRow row;
    row.local = address_of(pool[i].local);
    row.v6_only = pool[i].v6_only;
    row.key = static_cast<std::uint64_t>(i);
    (row.local.family == SocketAddress::Family::V4 ? v4 : v6).push_back(row);
  }
  std::vector<int> reached;
  for (const os::TcpRow& row : os::reached_listeners(address_of(c.dialled), v4, v6))
    reached.push_back(static_cast<int>(row.key));
  std::ranges::sort(reached);
  EXPECT_EQ(reached, c.reached);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reach,
    ::testing::Values(ReachCase{"v4_exact_before_wildcards", "127.0.0.1:4000", {1, 2, 0}, {0}},
                      ReachCase{"v4_mapped_exact_before_v4_wildcard", "127.0.0.1:4000", {1, 2, 3}, {3}},
                      ReachCase{"v4_wildcard_before_dual_stack", "127.0.0.1:4000", {2, 1}, {1}},
                      ReachCase{"dual_stack_takes_v4", "127.0.0.1:4000", {2, 6}, {2}},
                      ReachCase{"v6_only_takes_no_v4", "127.0.0.1:4000", {4, 6}, {}},
                      ReachCase{"other_address_or_port_is_not_reached", "127.0.0.1:4000", {5, 7}, {}},
                      ReachCase{"port_reuse_reaches_every_one", "127.0.0.1:4000", {0, 8, 1}, {0, 8}},
                      ReachCase{"v4_mapped_dials_v4", "[::ffff:127.0.0.1]:4000", {0, 1}, {0}},
                      ReachCase{"v6_exact_before_wildcard", "[::1]:4000", {2, 6}, {6}},
                      ReachCase{"v6_only_wildcard_takes_v6", "[::1]:4000", {4}, {4}},
                      ReachCase{"v4_wildcard_takes_no_v6", "[::1]:4000", {1, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a listener on the address given (or none: "none") until the stop
// file appears; writes the port it got, or 0, to the port file once ready.
ZOL_TEST_CHILD(hold_listener) {
  std::optional<TcpListener> listener;
  std::uint16_t port = 0;
  if (args[0] != "none") {
    auto bound = TcpListener::bind(address_of(args[0]));
    if (!bound) return 2;
    port = bound->local_address().port;
    listener = std::move(*bound);
  }
  const std::filesystem::path ready = path_from_utf8(args[1]);
  zol::test::write_bytes(ready.string() + ".new", std::to_string(port));
  std::filesystem::rename(ready.string() + ".new", ready);
  return zol::test::wait_for_files({path_from_utf8(args[2])}, 120s) ? 0 : 3;
}

enum class Holder { Us, Child, Nobody };

struct HolderCase {
  const char* name;
  const char* address;
  Holder holder;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class Held : public zol::test::TempHome, public ::testing::WithParamInterface<HolderCase> {};

// A sender asks before it writes: a port whose listener went away and was
// taken by another process must not count as the registered owl's.
TEST_P(Held, OnlyByTheProcessThatListens) {
  const HolderCase& c = GetParam();
  const SocketAddress asked = address_of(c.address);
  std::optional<TcpListener> ours;
  std::uint16_t port = 0;
  if (c.holder != Holder::Child) {
    auto bound = TcpListener::bind(asked);
    if (!bound && asked.family == SocketAddress::Family::V6)
      GTEST_SKIP() << "no IPv6 loopback on this machine: " << bound.error().message();
    ASSERT_TRUE(bound) << bound.error().message();
    port = bound->local_address().port;
    ours = std::move(*bound);
    // A port nobody listens on: one the OS just gave out and took back.
    if (c.holder == Holder::Nobody) ours.reset();
  }

  const auto ready = home() / "ready";
  const auto stop = home() / "stop";
  auto child = zol::test::spawn_child("hold_listener",
                                      {c.holder == Holder::Child ? c.address : "none", utf8(ready), utf8(stop)});
  const std::string child_port = zol::test::read_when_written(ready, 120s);
  ASSERT_FALSE(child_port.empty()) << "the child never got ready";
  if (c.holder == Holder::Child) {
    if (child_port == "0") FAIL() << "the child could not listen";
    port = static_cast<std::uint16_t>(std::stoi(child_port));
  }
  SocketAddress at = asked;
  at.port = port;

  const auto for_us = listener_held_by(at, current_process_id());
  const auto for_child = listener_held_by(at, child.id());
  zol::test::write_bytes(stop, "");
  EXPECT_EQ(child.wait(), 0);
  if (!for_us && for_us.error() == std::errc::operation_not_supported && zol::test::running_under_wine())
    GTEST_SKIP() << "Wine's GetExtendedTcpTable lists the socket with owning process 0 (dwOwningPid not filled in)";
  ASSERT_TRUE(for_us) << for_us.error().message();
  ASSERT_TRUE(for_child) << for_child.error().message();
  EXPECT_EQ(*for_us, c.holder == Holder::Us);
  EXPECT_EQ(*for_child, c.holder == Holder::Child);
}

INSTANTIATE_TEST_SUITE_P(Cases, Held,
                         ::testing::Values(HolderCase{"v4_us", "127.0.0.1:0", Holder::Us},
                                           HolderCase{"v4_child", "127.0.0.1:0", Holder::Child},
                                           HolderCase{"v4_nobody", "127.0.0.1:0", Holder::Nobody},
                                           HolderCase{"v6_us", "[::1]:0", Holder::Us},
                                           HolderCase{"v6_child", "[::1]:0", Holder::Child},
                                           HolderCase{"v6_nobody", "[::1]:0", Holder::Nobody}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct PeerCase {
  const char* name;
  const char* listen;
  bool shut;  // the connecting side has shut its writing, as a sender does once its frame is out
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class Peer : public zol::test::TempHome, public ::testing::WithParamInterface<PeerCase> {};

// The inbox asks who is at the far end of each connection it accepts: a
// connection of this process's own is this user's, also once the sender has
// shut its side (its socket then waits in another state of the table).
TEST_P(Peer, AConnectionOfOurOwnIsOurUsers) {
  const PeerCase& c = GetParam();
  auto listener = TcpListener::bind(address_of(c.listen));
  if (!listener && address_of(c.listen).family == SocketAddress::Family::V6)
    GTEST_SKIP() << "no IPv6 loopback on this machine: " << listener.error().message();
  ASSERT_TRUE(listener) << listener.error().message();
  auto sender = connect(listener->local_address(), 5s);
  ASSERT_TRUE(sender) << sender.error().message();
  auto accepted = listener->accept(5s);
  ASSERT_TRUE(accepted) << accepted.error().message();
  if (c.shut) {
    ASSERT_TRUE(sender->shutdown_write());
    // The end has reached this side once a read sees it.
    accepted->set_read_timeout(5s);
    std::array<char, 1> byte{};
    ASSERT_EQ(accepted->read_some(byte).value_or(1), 0u);
  }
  const auto local = accepted->local_address();
  const auto remote = accepted->peer_address();
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(*local, listener->local_address());
  EXPECT_EQ(*remote, sender->local_address().value());

  const auto user = peer_user(*local, *remote);
  if (!user && user.error() == std::errc::operation_not_supported && zol::test::running_under_wine())
    GTEST_SKIP() << "Wine's GetExtendedTcpTable lists connections with owning process 0 (dwOwningPid not "
                    "filled in) and leaves out those that are shutting down, so their user cannot be known; the "
                    "inbox reads such connections";
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(user->ours) << "user " << user->id;
  EXPECT_FALSE(user->id.empty());
  // Our own side of it is no peer's: only the far end's row is looked at.
  const auto none = peer_user(*remote, *remote);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::no_such_process);
}

INSTANTIATE_TEST_SUITE_P(Cases, Peer,
                         ::testing::Values(PeerCase{"v4_open", "127.0.0.1:0", false},
                                           PeerCase{"v4_sender_shut", "127.0.0.1:0", true},
                                           PeerCase{"v6_open", "[::1]:0", false},
                                           PeerCase{"v6_sender_shut", "[::1]:0", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
