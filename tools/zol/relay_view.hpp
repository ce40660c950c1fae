#pragma once
// What this home's relay says of owls on other machines, for the commands
// that show where a message went.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <zol/registry.hpp>

namespace zol::cli {

// The relay's directory read once, for a listing of many owls: the machine
// of each registry row the relay stands in for.
class RelayView {
 public:
  RelayView();
  std::optional<std::string> machine_of(const registry::Agent& agent) const;

 private:
  std::optional<std::uint32_t> relay_pid_;
  std::map<std::string, std::string> owls_;
};

// The machine the owl lives on, when its registration here is the relay's
// stand-in for it; none for an owl of this machine, or with no relay.
std::optional<std::string> relayed_machine(std::string_view owl);
// The machine the relay's directory says the owl lives on, when it is not
// this one.
std::optional<std::string> directory_machine(std::string_view owl);

}  // namespace zol::cli
