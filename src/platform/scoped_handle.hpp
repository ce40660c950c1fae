#pragma once
// Portable: the one owner of OS handles. What kind of handle it owns, what
// stands for none and how it is closed, comes from Traits:
//   using type = ...;                  the handle as the OS gives it
//   static type invalid() noexcept;    what a new or emptied owner holds
//   static bool valid(type) noexcept;  whether there is anything to close
//   static void close(type) noexcept;

#include <utility>

namespace zol::platform {

template <class Traits>
class ScopedHandle {
 public:
  using type = typename Traits::type;

  ScopedHandle() noexcept = default;
  explicit ScopedHandle(type h) noexcept : h_(h) {}
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  type get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return Traits::valid(h_); }
  // Hands the handle on; the owner holds none after.
  type release() noexcept { return std::exchange(h_, Traits::invalid()); }
  void reset(type h = Traits::invalid()) noexcept {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }

 private:
  type h_ = Traits::invalid();
};

}  // namespace zol::platform
