// Portable: no OS headers in this file.
#include "platform/process.hpp"

#include <utility>

namespace zol::platform {

Child::Child(Child&& other) noexcept
    : handle_(std::move(other.handle_)),
      group_(std::move(other.group_)),
      pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Lets the old child go while handle_, group_ and pid_ still describe it; the assignments
    // below overwrite them.
    release();
    handle_ = std::move(other.handle_);
    group_ = std::move(other.group_);
    // Zeroed because moving a plain number leaves it behind: the emptied Child then reports id 0.
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { release(); }

}  // namespace zol::platform
