#pragma once
// Portable: this header and socket_owner.cpp stay free of OS headers.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "platform/net.hpp"

namespace zol::platform {

// Whether the TCP socket listening at `address` -- the one a connect to it reaches -- is held by process `pid`.
// false: another process holds it, or nothing listens there. An error: the OS would not say (no permission, no table).
std::expected<bool, std::error_code> listener_held_by(const SocketAddress& address, std::uint32_t pid);

// Whether a registration of `address` and `pid` still names the owl's own
// listener: a loopback address whose listening socket that process holds.
// Where the OS lists the socket but names no owner (Wine's table; a Windows
// one always names it), while that process lives, so that a port taken over
// after the owl's listener died is still refused. Any other failure to look
// is a no.
bool owl_listener_at(const SocketAddress& address, std::uint32_t pid);

// Who runs the process at the far end of a loopback connection.
struct PeerUser {
  bool ours = false;  // this process's (effective) user
  std::string id;     // printable: a uid (POSIX) or a SID (Windows, "S-1-5-...")
};

// The user of the socket at the far end of a connection whose ends are
// `local` (this process's socket) and `remote`, from the OS's table: the row
// whose local end is `remote` and whose remote end is `local`. Errors:
// std::errc::no_such_process, no live socket of the table is that end;
// std::errc::operation_not_supported, the OS cannot say: its table names no
// holder for connections (Wine's, which lists them with owning process 0 and
// leaves out those that are shutting down); anything else, the OS would not
// say.
std::expected<PeerUser, std::error_code> peer_user(const SocketAddress& local, const SocketAddress& remote);

}  // namespace zol::platform
