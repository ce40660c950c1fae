/*
 * Gives the tests their POSIX means to set up unusual conditions: special files, another user,
 * tight limits. Helpers for things POSIX lacks do nothing or return the reason as text, which a
 * test can report. DescriptorLimit and ScopedUmask change settings of the whole process and put
 * them back in their destructors, so overlapping scopes must end in reverse order.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/support.hpp"

namespace zol::test {

// The bytes FF and FE occur nowhere in valid UTF-8, so the value cannot be decoded as such.
void set_env_not_unicode(std::string_view name) { ::setenv(std::string(name).c_str(), "bad\xff\xfe", 1); }

std::expected<platform::Child, std::string> spawn_unqueryable_child(const std::filesystem::path&) {
  return std::unexpected(
      "POSIX processes have no access list of their own; a process that cannot be queried belongs to another "
      "user, which a test cannot make");
}

std::optional<std::string> short_name(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::string> other_user_unavailable() {
  if (::geteuid() == 0) return std::nullopt;
  return "only root may run a child as another user (uid " + std::to_string(OTHER_USER) + "), and this runs as uid " +
         std::to_string(::geteuid());
}

// There is no way back: setuid called by root also replaces the saved user id. A false result may
// leave the groups already changed, so the process should not carry on as if nothing had happened.
bool become_other_user() {
  // The group first: once the user is not root, the group cannot change.
  const gid_t no_groups[] = {static_cast<gid_t>(OTHER_USER)};
  return ::setgroups(1, no_groups) == 0 && ::setgid(OTHER_USER) == 0 && ::setuid(OTHER_USER) == 0;
}

bool make_special_file(const std::filesystem::path& p, SpecialFile kind) {
  switch (kind) {
    case SpecialFile::Fifo:
      return ::mkfifo(p.c_str(), 0666) == 0;
    case SpecialFile::Socket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // One byte must remain for the terminating zero, which the zeroed addr supplies: with a
      // sun_path of 108 bytes, a path of 107 fits and one of 108 is refused.
      if (p.native().size() >= sizeof addr.sun_path) return false;
      std::memcpy(addr.sun_path, p.c_str(), p.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      // The node stays on disk after the socket is closed.
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return bound;
    }
    case SpecialFile::ZeroDevice:
      // Making a device node normally needs root, so false is the usual result for other users.
      return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    case SpecialFile::NullDevice:
      return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  return false;
}

FileHold::FileHold(const std::filesystem::path&, Shares) {}

void FileHold::release() noexcept {}

// A high-water mark that does not fall when memory is freed; 0 means it could not be read.
std::uint64_t peak_memory_bytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux counts ru_maxrss in kilobytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

DescriptorLimit::DescriptorLimit(int more) {
  // Descriptors are handed out lowest first and must stay below the limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  old_soft_ = limit.rlim_cur;
  // With 5 as the lowest free descriptor and more = 2 the limit is 7, so 5 and 6 can still be
  // opened. Only the soft limit moves, which lets the destructor raise it again without
  // privileges.
  limit.rlim_cur = static_cast<rlim_t>(lowest_free + more);
  active_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (!active_) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

ScopedUmask::ScopedUmask(unsigned mask) : active_(true), old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

std::expected<AccessList, std::string> access_list(const std::filesystem::path&) {
  return std::unexpected("POSIX keeps mode bits, not access lists");
}

std::optional<std::string> protected_lists_unsupported(const std::filesystem::path&) {
  return "POSIX keeps mode bits, not access lists";
}

std::string user_sid() { return {}; }

}  // namespace zol::test
