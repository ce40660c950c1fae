#pragma once
// Portable, private: the OS's table of TCP sockets and who holds them, read
// once per OS in posix/ and windows/; socket_owner.cpp decides from the rows
// which socket a connect reaches.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/net.hpp"

namespace zol::platform::socket_owner_os {

// One socket of the table.
struct TcpRow {
  SocketAddress local;
  SocketAddress remote;  // all zeros for a listener
  // An IPv6 socket that takes no IPv4 connections. False where the OS does
  // not say (Windows, Linux's /proc text): such a [::] may be dual-stack.
  bool v6_only = false;
  // What names the socket to holder_is: Linux its inode, Windows the
  // process that owns it.
  std::uint64_t key = 0;
  std::optional<std::uint32_t> uid;  // the user that made it, where the OS says (Linux)
};

// Connected: every state in which a process still holds the socket, also
// while either side shuts down (a sender shuts its side once its frame is
// written); never the time-wait rows, which hold no owner.
enum class TcpStates { Listening, Connected };

// The sockets of one family in those states whose local port is `port`; the
// OS may give rows of other ports too. A family the OS does not have is
// std::errc::address_family_not_supported.
std::expected<std::vector<TcpRow>, std::error_code> tcp_rows(SocketAddress::Family family, TcpStates states,
                                                             std::uint16_t port);

// The connected socket whose local end is `local` and whose remote end is
// `remote`, of local's family; empty when there is none. Where the OS can
// find one socket by its ends (Linux's sock_diag) it does, so the cost does
// not grow with the sockets of the machine.
std::expected<std::vector<TcpRow>, std::error_code> connected_rows(const SocketAddress& local,
                                                                   const SocketAddress& remote);

// Whether process `pid` holds the socket of the row; false when there is no
// such process. std::errc::operation_not_supported: the table named no
// holder.
std::expected<bool, std::error_code> holder_is(const TcpRow& row, std::uint32_t pid);

// The user whose process holds the socket of a row, and whether it is this
// process's. std::errc::operation_not_supported: the table named no holder.
std::expected<std::pair<bool, std::string>, std::error_code> user_of(const TcpRow& row);

// How a connect to `address` picks among listening rows: a socket bound to
// exactly that address and port, else a wildcard one on the port, IPv4
// before a dual-stack IPv6 at the same rank (an IPv4-mapped IPv6 address
// counts as the IPv4 one). The rows of the best rank that has any; several
// share a rank only with port reuse, when the OS spreads connects over them.
// `v4` and `v6` are the rows of each family's table.
std::vector<TcpRow> reached_listeners(const SocketAddress& address, std::span<const TcpRow> v4,
                                      std::span<const TcpRow> v6);

}  // namespace zol::platform::socket_owner_os
