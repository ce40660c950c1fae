#pragma once

#include <string>
#include <string_view>

namespace zol::protocol {

// "__REPLY_TO__:" sender, a line feed, the body, a line feed; with an empty
// sender only the body and a line feed. Nothing is escaped.
std::string frame_text(std::string_view sender, std::string_view body);

}  // namespace zol::protocol
