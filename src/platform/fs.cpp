// Portable: no OS headers in this file.
#include "platform/fs.hpp"

namespace fs = std::filesystem;

namespace zol::platform {

fs::path final_link_target(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

}  // namespace zol::platform
