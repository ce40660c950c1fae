// Portable: this file stays free of OS headers.

#include "platform/socket_owner.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/process.hpp"
#include "platform/socket_owner_os.hpp"

namespace zol::platform {
namespace socket_owner_os {
namespace {

constexpr std::array<std::uint8_t, 12> v4_mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const SocketAddress& a) {
  return a.family == SocketAddress::Family::V6 &&
         std::equal(v4_mapped_prefix.begin(), v4_mapped_prefix.end(), a.bytes.begin());
}

// A connect to ::ffff:a.b.c.d is a connect to a.b.c.d.
SocketAddress as_dialled(const SocketAddress& a) {
  if (!is_v4_mapped(a)) return a;
  SocketAddress v4;
  v4.port = a.port;
  std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

SocketAddress v4_mapped(const SocketAddress& v4) {
  SocketAddress v6;
  v6.family = SocketAddress::Family::V6;
  v6.port = v4.port;
  std::copy(v4_mapped_prefix.begin(), v4_mapped_prefix.end(), v6.bytes.begin());
  std::copy_n(v4.bytes.begin(), 4, v6.bytes.begin() + 12);
  return v6;
}

SocketAddress wildcard(SocketAddress::Family family, std::uint16_t port) {
  SocketAddress a;
  a.family = family;
  a.port = port;
  return a;
}

// Whether the OS's table names the holder of a connection, tried once on a
// connection of this process's own: Wine's lists its connections with
// owning process 0, and leaves out those that are shutting down.
bool connection_holders_named() {
  static const bool named = [] {
    SocketAddress loopback;
    loopback.bytes = {127, 0, 0, 1};
    auto listener = TcpListener::bind(loopback);
    if (!listener) return true;
    auto out = connect(listener->local_address(), std::chrono::seconds(5));
    if (!out) return true;
    auto in = listener->accept(std::chrono::seconds(5));
    const auto near = out->local_address();
    if (!in || !near) return true;
    auto rows = connected_rows(*near, listener->local_address());
    if (!rows || rows->empty()) return true;
    const auto user = user_of(rows->front());
    return user || user.error() != std::errc::operation_not_supported;
  }();
  return named;
}

template <class Keep>
std::vector<TcpRow> rows_where(std::span<const TcpRow> rows, Keep keep) {
  std::vector<TcpRow> kept;
  for (const TcpRow& row : rows)
    if (keep(row)) kept.push_back(row);
  return kept;
}

}  // namespace

std::vector<TcpRow> reached_listeners(const SocketAddress& address, std::span<const TcpRow> v4,
                                      std::span<const TcpRow> v6) {
  const SocketAddress dialled = as_dialled(address);
  const auto at = [](const SocketAddress& a) { return [a](const TcpRow& row) { return row.local == a; }; };
  std::vector<TcpRow> found;
  if (dialled.family == SocketAddress::Family::V4) {
    const SocketAddress any6 = wildcard(SocketAddress::Family::V6, dialled.port);
    if (found = rows_where(v4, at(dialled)); !found.empty()) return found;
    if (found = rows_where(v6, at(v4_mapped(dialled))); !found.empty()) return found;
    if (found = rows_where(v4, at(wildcard(SocketAddress::Family::V4, dialled.port))); !found.empty()) return found;
    return rows_where(v6, [&](const TcpRow& row) { return row.local == any6 && !row.v6_only; });
  }
  if (found = rows_where(v6, at(dialled)); !found.empty()) return found;
  return rows_where(v6, at(wildcard(SocketAddress::Family::V6, dialled.port)));
}

}  // namespace socket_owner_os

std::expected<bool, std::error_code> listener_held_by(const SocketAddress& address, std::uint32_t pid) {
  using namespace socket_owner_os;
  const SocketAddress dialled = as_dialled(address);
  std::vector<TcpRow> v4;
  if (dialled.family == SocketAddress::Family::V4) {
    auto rows = tcp_rows(SocketAddress::Family::V4, TcpStates::Listening, dialled.port);
    if (!rows) return std::unexpected(rows.error());
    v4 = std::move(*rows);
  }
  std::vector<TcpRow> reached = reached_listeners(dialled, v4, {});
  // A listener bound to the very IPv4 address is the usual case, and needs
  // no second table.
  const bool settled = !reached.empty() && reached.front().local == dialled;
  if (!settled) {
    auto v6 = tcp_rows(SocketAddress::Family::V6, TcpStates::Listening, dialled.port);
    // Without IPv6 nothing listens there.
    if (!v6 && v6.error() != std::errc::address_family_not_supported) return std::unexpected(v6.error());
    if (v6) reached = reached_listeners(dialled, v4, *v6);
  }
  if (reached.empty()) return false;
  // With several sockets on one address the OS may hand a connect to any of
  // them: every one must be the process's.
  for (const TcpRow& row : reached) {
    auto held = holder_is(row, pid);
    if (!held || !*held) return held;
  }
  return true;
}

std::expected<PeerUser, std::error_code> peer_user(const SocketAddress& local, const SocketAddress& remote) {
  using namespace socket_owner_os;
  // The far end's socket has our remote as its local end: its table is of
  // that family, asked for that port.
  // Where the table names no holders, reading it for each connection
  // would only cost time (Wine's grows with the connections it lists).
  if (!connection_holders_named()) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  const SocketAddress near = as_dialled(local);
  const SocketAddress far = as_dialled(remote);
  auto rows = connected_rows(far, near);
  if (!rows) return std::unexpected(rows.error());
  // An IPv6 socket that dialled an IPv4 address is listed with both ends
  // IPv4-mapped.
  if (rows->empty() && far.family == SocketAddress::Family::V4) {
    auto mapped = connected_rows(v4_mapped(far), v4_mapped(near));
    if (!mapped && mapped.error() != std::errc::address_family_not_supported) return std::unexpected(mapped.error());
    if (mapped) rows = std::move(mapped);
  }
  if (rows->empty()) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  auto user = user_of(rows->front());
  if (!user) return std::unexpected(user.error());
  return PeerUser{.ours = user->first, .id = std::move(user->second)};
}

bool owl_listener_at(const SocketAddress& address, std::uint32_t pid) {
  if (!is_loopback(address)) return false;
  const auto held = listener_held_by(address, pid);
  if (held) return *held;
  return held.error() == std::errc::operation_not_supported && process_alive(pid);
}

}  // namespace zol::platform
