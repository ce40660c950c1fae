#pragma once
// The one exception of the library: a set-up it cannot work around.

#include <stdexcept>
#include <string>
#include <string_view>

namespace zol {

// A broken set-up that the library cannot work around (no home, a clock
// before 1970). what() is the fixed message, ": " and the cause. Left
// uncaught it ends the program with that text.
class Stop : public std::runtime_error {
 public:
  Stop(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
};

}  // namespace zol
