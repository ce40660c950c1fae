#pragma once
// Portable: this header and socket_owner.cpp stay free of OS headers.

#include <cstdint>
#include <expected>
#include <system_error>

#include "platform/net.hpp"

namespace zol::platform {

// Whether the TCP socket listening at `address` -- the one a connect to it reaches -- is held by process `pid`.
// false: another process holds it, or nothing listens there. An error: the OS would not say (no permission, no table).
std::expected<bool, std::error_code> listener_held_by(const SocketAddress& address, std::uint32_t pid);

}  // namespace zol::platform
