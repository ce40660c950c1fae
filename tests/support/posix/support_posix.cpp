#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) { ::setenv(std::string(name).c_str(), "bad\xff\xfe", 1); }

DescriptorLimit::DescriptorLimit(int more) {
  // Descriptors are handed out lowest first and must stay below the limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  old_soft_ = limit.rlim_cur;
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

}  // namespace zol::test
