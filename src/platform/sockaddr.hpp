#pragma once
// SocketAddress to and from the OS's socket structures, for the per-OS net
// sources only: included after their socket headers, which give these
// structures the same names on POSIX and Windows.

#include <cstring>

#include "platform/net.hpp"

namespace zol::platform {

// Fills `out`; gives the length to pass with it, in the OS's own type.
template <typename Length>
Length to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == SocketAddress::Family::V4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    std::memcpy(&sin.sin_addr, a.bytes.data(), 4);
    return static_cast<Length>(sizeof sin);
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(a.port);
  std::memcpy(&sin6.sin6_addr, a.bytes.data(), 16);
  return static_cast<Length>(sizeof sin6);
}

inline SocketAddress from_sockaddr(const sockaddr_storage& in) {
  SocketAddress a;
  if (in.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(in);
    a.family = SocketAddress::Family::V6;
    std::memcpy(a.bytes.data(), &sin6.sin6_addr, 16);
    a.port = ntohs(sin6.sin6_port);
  } else {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(in);
    std::memcpy(a.bytes.data(), &sin.sin_addr, 4);
    a.port = ntohs(sin.sin_port);
  }
  return a;
}

}  // namespace zol::platform
