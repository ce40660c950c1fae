#include <cstring>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket_owner_os.hpp"
#include "platform/windows/win32.hpp"
// After the socket headers it builds on.
#include <iphlpapi.h>
#include <sddl.h>

namespace zol::platform::socket_owner_os {
namespace {

// The table as GetExtendedTcpTable fills it; DWORDs keep its rows aligned.
std::expected<std::vector<DWORD>, std::error_code> table(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<DWORD> buffer(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc == ERROR_NOT_SUPPORTED && family == AF_INET6)
      return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    // Sockets come and go between the calls: ask again with the size it gave.
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(os_error(static_cast<int>(rc)));
    buffer.resize(size / sizeof(DWORD) + 1);
  }
}

// Ports come in the low 16 bits in network order; addresses in network order.
std::uint16_t port_of(DWORD port) { return ntohs(static_cast<u_short>(port)); }

SocketAddress v4_address(DWORD address, DWORD port) {
  SocketAddress a;
  std::memcpy(a.bytes.data(), &address, 4);
  a.port = port_of(port);
  return a;
}

SocketAddress v6_address(const UCHAR (&address)[16], DWORD port) {
  SocketAddress a;
  a.family = SocketAddress::Family::V6;
  std::memcpy(a.bytes.data(), address, 16);
  a.port = port_of(port);
  return a;
}

template <class Table, class Address>
std::vector<TcpRow> rows_of(const std::vector<DWORD>& buffer, std::uint16_t port, Address address) {
  const auto* t = reinterpret_cast<const Table*>(buffer.data());
  std::vector<TcpRow> rows;
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    // A time-wait row is no process's any more (its owner reads 0).
    if (port_of(r.dwLocalPort) != port || r.dwState == MIB_TCP_STATE_TIME_WAIT) continue;
    TcpRow row;
    address(r, row);
    row.key = r.dwOwningPid;
    rows.push_back(row);
  }
  return rows;
}

using Handle = ScopedHandle<win32::KernelHandleTraits>;

// The TOKEN_USER of a process's token, in a buffer of its own.
std::expected<std::vector<BYTE>, std::error_code> token_user(HANDLE process) {
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &opened)) return std::unexpected(last_os_error());
  const Handle token(opened);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(last_os_error());
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_os_error());
  return buffer;
}

PSID sid_of(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

}  // namespace

std::expected<std::vector<TcpRow>, std::error_code> tcp_rows(SocketAddress::Family family, TcpStates states,
                                                             std::uint16_t port) {
  const TCP_TABLE_CLASS kind =
      states == TcpStates::Listening ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
  if (family == SocketAddress::Family::V4) {
    auto buffer = table(AF_INET, kind);
    if (!buffer) return std::unexpected(buffer.error());
    return rows_of<MIB_TCPTABLE_OWNER_PID>(*buffer, port, [](const MIB_TCPROW_OWNER_PID& r, TcpRow& row) {
      row.local = v4_address(r.dwLocalAddr, r.dwLocalPort);
      row.remote = v4_address(r.dwRemoteAddr, r.dwRemotePort);
    });
  }
  auto buffer = table(AF_INET6, kind);
  if (!buffer) return std::unexpected(buffer.error());
  return rows_of<MIB_TCP6TABLE_OWNER_PID>(*buffer, port, [](const MIB_TCP6ROW_OWNER_PID& r, TcpRow& row) {
    row.local = v6_address(r.ucLocalAddr, r.dwLocalPort);
    row.remote = v6_address(r.ucRemoteAddr, r.dwRemotePort);
  });
}

std::expected<std::vector<TcpRow>, std::error_code> connected_rows(const SocketAddress& local,
                                                                   const SocketAddress& remote) {
  // The table has no look-up by the ends: the rows of the port, then the one.
  auto rows = tcp_rows(local.family, TcpStates::Connected, local.port);
  if (!rows) return std::unexpected(rows.error());
  std::erase_if(*rows, [&](const TcpRow& row) { return row.local != local || row.remote != remote; });
  return rows;
}

std::expected<bool, std::error_code> holder_is(const TcpRow& row, std::uint32_t pid) {
  // No process has id 0 that could hold a socket: the table did not say
  // whose it is (Wine leaves the field empty).
  if (row.key == 0) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  return row.key == pid;
}

std::expected<std::pair<bool, std::string>, std::error_code> user_of(const TcpRow& row) {
  if (row.key == 0) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(row.key)));
  if (!process) return std::unexpected(last_os_error());
  auto theirs = token_user(process.get());
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = token_user(::GetCurrentProcess());
  if (!ours) return std::unexpected(ours.error());
  const bool same = ::EqualSid(sid_of(*theirs), sid_of(*ours)) != FALSE;
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid_of(*theirs), &text)) return std::unexpected(last_os_error());
  std::string id(text);
  ::LocalFree(text);
  return std::pair{same, std::move(id)};
}

}  // namespace zol::platform::socket_owner_os
