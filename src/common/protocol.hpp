#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/net.hpp"

namespace zol::protocol {

// "__REPLY_TO__:" sender, a line feed, the body, a line feed; with an empty
// sender only the body and a line feed. Nothing is escaped.
std::string frame_text(std::string_view sender, std::string_view body);

// Writes one frame: the text's byte length as 4 bytes, big-endian, then the
// text. Neither opens nor closes the stream. A text too long for the length
// field is refused before anything is written (std::errc::message_size).
std::expected<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view sender,
                                                   std::string_view body);

}  // namespace zol::protocol
