#include <cstdlib>
#include <string>

#include "support/support.hpp"

namespace zol::test {

void set_env_not_unicode(std::string_view name) { ::setenv(std::string(name).c_str(), "bad\xff\xfe", 1); }

}  // namespace zol::test
