/*
 * Finds out which process and which user hold a TCP socket. On Linux, tcp_rows and connected_rows
 * first ask the kernel through sock_diag netlink and, if that fails, read the text tables under
 * /proc/net; both ways yield the same TcpRow, with the socket's inode as its key. holder_is then
 * looks for that inode among the open descriptors of a process, and user_of compares the row's uid
 * with our own. On other systems the four functions report function_not_supported.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.hpp"
#include "platform/scoped_handle.hpp"
#include "platform/socket_owner_os.hpp"

#ifdef __linux__
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#endif

namespace zol::platform::socket_owner_os {

#ifdef __linux__
namespace {

// The empty value is -1 and not 0, as 0 is a valid descriptor.
struct FdTraits {
  using type = int;
  static type invalid() noexcept { return -1; }
  static bool valid(type fd) noexcept { return fd >= 0; }
  static void close(type fd) noexcept { ::close(fd); }
};
using Fd = ScopedHandle<FdTraits>;

struct DirTraits {
  using type = DIR*;
  static type invalid() noexcept { return nullptr; }
  static bool valid(type d) noexcept { return d != nullptr; }
  static void close(type d) noexcept { ::closedir(d); }
};
using Dir = ScopedHandle<DirTraits>;

// Builds a mask with one bit for each kernel state number: listening is state 10, so 0x400, and
// the connected set comes to 0xB3E. TIME_WAIT and CLOSE are left out. Both diag_rows and proc_rows
// test against this mask, since netlink and /proc number the states alike.
std::uint32_t state_bits(TcpStates states) {
  if (states == TcpStates::Listening) return 1u << TCP_LISTEN;
  return (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) | (1u << TCP_FIN_WAIT1) |
         (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);
}

// The kernel keeps addresses and ports in network order, as SocketAddress does.
SocketAddress address_of(int family, const __be32* words, __be16 port) {
  SocketAddress a;
  a.family = family == AF_INET6 ? SocketAddress::Family::V6 : SocketAddress::Family::V4;
  std::memcpy(a.bytes.data(), words, family == AF_INET6 ? 16 : 4);
  // The address bytes are copied as they are, but the port is turned to host order: bytes 1F 90
  // become 8080. proc_rows yields ports in the same form, so rows from either source compare
  // alike.
  a.port = ntohs(port);
  return a;
}

// Sent as one message: the 16-byte header with the 56-byte body right behind it, 72 bytes in all,
// which nlmsg_len has to state.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

int family_of(const SocketAddress& a) { return a.family == SocketAddress::Family::V6 ? AF_INET6 : AF_INET; }

// A dump of the sockets in those states on the local port (`exact` none),
// or the one socket with the ends of `exact`, which the kernel finds in its
// hash without walking the table.
std::expected<std::vector<TcpRow>, std::error_code> diag_rows(
    int family, TcpStates states, std::uint16_t port,
    const std::optional<std::pair<SocketAddress, SocketAddress>>& exact = std::nullopt) {
  // A fresh socket for each call means that the replies read below can only belong to this
  // request, so the fixed sequence number needs no checking.
  Fd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s) return std::unexpected(last_os_error());
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel walks its table and ends with NLMSG_DONE; without it, it looks up
  // the single socket named by the addresses and ports.
  request.header.nlmsg_flags = exact ? NLM_F_REQUEST : NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = state_bits(states);
  // The kernel skips sockets of other local ports itself.
  request.body.id.idiag_sport = htons(port);
  if (exact) {
    // Source is the local end and destination the remote one, as seen from the socket being looked
    // for.
    std::memcpy(request.body.id.idiag_src, exact->first.bytes.data(), family == AF_INET6 ? 16 : 4);
    std::memcpy(request.body.id.idiag_dst, exact->second.bytes.data(), family == AF_INET6 ? 16 : 4);
    request.body.id.idiag_dport = htons(exact->second.port);
    // A cookie would pin the lookup to one particular socket object; this value tells the kernel
    // not to compare it.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  // A port id of 0, left by the zeroed struct, addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(last_os_error());

  std::vector<TcpRow> rows;
  // Aligned because the headers are read in place. A dump may take several datagrams, each with
  // several messages, hence the two loops.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    int left = static_cast<int>(got);
    // NLMSG_OK compares the header's unsigned length with the int it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The one socket asked for is not there.
        if (exact && e->error == -ENOENT) return rows;
        // Netlink carries errno values negated: -13 becomes error 13. A value that isn't negative
        // names no error, so EIO stands in.
        return std::unexpected(os_error(e->error < 0 ? -e->error : EIO));
      }
      // The length check comes before the body is read, so that a short message is passed over
      // rather than read past its end.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The one socket comes whatever its state, also a time-wait one,
      // which no process holds any more.
      if (m->idiag_state >= 32 || !(state_bits(states) & (1u << m->idiag_state))) {
        if (exact) return rows;
        continue;
      }
      TcpRow row;
      row.local = address_of(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
      row.remote = address_of(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport);
      // The inode is what ties the row to a process: holder_is looks for the same number in /proc.
      row.key = m->idiag_inode;
      row.uid = m->idiag_uid;
      // What follows the fixed part of the message is a list of attributes; this is the number of
      // bytes left for it.
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes))
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
          row.v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
      rows.push_back(row);
      // An answer to a request for one socket has no NLMSG_DONE.
      if (exact) return rows;
    }
  }
}

// Reads until read returns 0 instead of asking for the size first, since files under /proc report
// a size of 0.
std::expected<std::string, std::error_code> read_file(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Succeeds only if the whole text is one number that fits: "1F90" gives 8080, while an empty text,
// trailing characters or a value too large for Number fail.
template <class Number>
bool parse_hex(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "0100007F:1F90": each 32-bit word of the address as the kernel holds it
// (network order) printed as a number of this machine's order; the port a
// plain number.
bool parse_proc_address(std::string_view text, SocketAddress& out) {
  // Eight digits before the colon are one IPv4 word, 32 are four IPv6 words; any other length, or
  // no colon, is refused.
  const std::size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return false;
  out = {};
  out.family = colon == 32 ? SocketAddress::Family::V6 : SocketAddress::Family::V4;
  for (std::size_t i = 0; i < colon / 8; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(text.substr(i * 8, 8), word)) return false;
    // Copying the number's memory undoes the kernel's printing. On a little-endian machine
    // "0100007F" is read as 0x0100007F, whose bytes in memory are 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(out.bytes.data() + i * 4, &word, 4);
  }
  return parse_hex(text.substr(colon + 1), out.port);
}

// For kernels without the sock_diag netlink family: the same table as text,
// one socket a line: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
std::expected<std::vector<TcpRow>, std::error_code> proc_rows(int family, TcpStates states, std::uint16_t port) {
  auto text = read_file(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!text) return std::unexpected(text.error());
  const std::uint32_t wanted = state_bits(states);
  std::vector<TcpRow> rows;
  std::string_view rest = *text;
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
  while (!rest.empty()) {
    // find gives npos when the last line has no newline; the minimum turns that into the rest of
    // the text, and the same clamp below keeps remove_prefix in range.
    const std::size_t end = std::min(rest.size(), rest.find('\n'));
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    std::string_view fields[10];
    std::size_t n = 0;
    // Columns are padded with varying numbers of blanks, so each run is skipped. Fields 1 and 2
    // are the addresses, 3 the state, 7 the uid and 9 the inode.
    while (n < std::size(fields)) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.size(), line.find(' '));
      fields[n++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    TcpRow row;
    unsigned state = 0;
    std::uint32_t uid = 0;
    // The count is tested first, so the fields used after it are known to be filled. State is
    // hexadecimal ("0A" is 10, listening), uid and inode are decimal.
    if (n < std::size(fields) || !parse_proc_address(fields[1], row.local) ||
        !parse_proc_address(fields[2], row.remote) || !parse_hex(fields[3], state) || state >= 32 ||
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec != std::errc{} ||
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), row.key).ec != std::errc{})
      continue;
    if (!(wanted & (1u << state)) || row.local.port != port) continue;
    row.uid = uid;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// Any failure of the netlink query leads to the text table, and only that second error reaches the
// caller. An empty list is a success: no socket matched.
std::expected<std::vector<TcpRow>, std::error_code> tcp_rows(SocketAddress::Family family, TcpStates states,
                                                             std::uint16_t port) {
  const int af = family == SocketAddress::Family::V6 ? AF_INET6 : AF_INET;
  auto rows = diag_rows(af, states, port);
  if (rows) return rows;
  auto text_rows = proc_rows(af, states, port);
  // No tcp6 file: a kernel without IPv6.
  if (!text_rows && text_rows.error() == std::errc::no_such_file_or_directory && af == AF_INET6)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return text_rows;
}

// Gives the row whose two ends are exactly these, seen from the side of `local`; an empty list
// means that there is no such connection.
std::expected<std::vector<TcpRow>, std::error_code> connected_rows(const SocketAddress& local,
                                                                   const SocketAddress& remote) {
  const int af = family_of(local);
  const auto matching = [&](std::vector<TcpRow> rows) {
    // proc_rows has matched only the local port, so both full ends are compared here; the netlink
    // answer passes the same test.
    std::erase_if(rows, [&](const TcpRow& row) { return row.local != local || row.remote != remote; });
    return rows;
  };
  auto rows = diag_rows(af, TcpStates::Connected, local.port, std::pair{local, remote});
  if (rows) return matching(std::move(*rows));
  auto text_rows = proc_rows(af, TcpStates::Connected, local.port);
  if (!text_rows && text_rows.error() == std::errc::no_such_file_or_directory && af == AF_INET6)
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  if (!text_rows) return std::unexpected(text_rows.error());
  return matching(std::move(*text_rows));
}

// True once a descriptor of the process links to the row's socket. False means that the process is
// gone or holds no such descriptor; a directory that may not be opened is an error, so "can't
// tell" isn't taken for "no".
std::expected<bool, std::error_code> holder_is(const TcpRow& row, std::uint32_t pid) {
  if (pid == 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  Dir fds(::opendir(dir.c_str()));
  if (!fds) {
    const std::error_code error = last_os_error();
    // No such process; unless there is no /proc at all to tell.
    if (error == std::errc::no_such_file_or_directory && ::access("/proc/self/fd", F_OK) == 0) return false;
    return std::unexpected(error);
  }
  // The link text of a socket descriptor holds its inode: key 12345 gives "socket:[12345]".
  const std::string wanted = "socket:[" + std::to_string(row.key) + "]";
  // Large enough to tell a match: even a 20-digit inode makes 29 characters, so a longer target
  // cut off at 64 can't have the wanted length.
  char target[64];
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(fds.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(last_os_error());
      return false;
    }
    if (entry->d_name[0] == '.') continue;
    // A descriptor closed meanwhile is simply not the socket.
    const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
    // readlinkat adds no terminator, so the length it returns bounds the comparison; its -1 on
    // failure matches no length.
    if (n == static_cast<ssize_t>(wanted.size()) && std::string_view(target, static_cast<std::size_t>(n)) == wanted)
      return true;
  }
}

// Pairs "is it our effective user" with the uid as decimal text, not a name: uid 1000 gives
// "1000". A row without a uid is an error.
std::expected<std::pair<bool, std::string>, std::error_code> user_of(const TcpRow& row) {
  if (!row.uid) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  return std::pair{*row.uid == ::geteuid(), std::to_string(*row.uid)};
}

#else

// Elsewhere the OS keeps its table behind interfaces of its own, not read here.
std::expected<std::vector<TcpRow>, std::error_code> tcp_rows(SocketAddress::Family, TcpStates, std::uint16_t) {
  // An error and not an empty list, which would say that no socket matched.
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

std::expected<bool, std::error_code> holder_is(const TcpRow&, std::uint32_t) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

std::expected<std::vector<TcpRow>, std::error_code> connected_rows(const SocketAddress&, const SocketAddress&) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

std::expected<std::pair<bool, std::string>, std::error_code> user_of(const TcpRow&) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

#endif

}  // namespace zol::platform::socket_owner_os
