#pragma once
// What this home's relay says of owls on other machines, for the commands
// that show where a message went.

#include <optional>
#include <string>
#include <string_view>

namespace zol::cli {

// The machine the owl lives on, when its registration here is the relay's
// stand-in for it; none for an owl of this machine, or with no relay.
std::optional<std::string> relayed_machine(std::string_view owl);
// The machine the relay's directory says the owl lives on, when it is not
// this one.
std::optional<std::string> directory_machine(std::string_view owl);

}  // namespace zol::cli
