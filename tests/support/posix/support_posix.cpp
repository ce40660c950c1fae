#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) { ::setenv(std::string(name).c_str(), "bad\xff\xfe", 1); }

std::expected<platform::Child, std::string> spawn_unqueryable_child(const std::filesystem::path&) {
  return std::unexpected(
      "POSIX processes have no access list of their own; a process that cannot be queried belongs to another "
      "user, which a test cannot make");
}

std::optional<std::string> short_name(const std::filesystem::path&) { return std::nullopt; }

bool make_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }

}  // namespace zol::test
