#pragma once
// The frame writer, for the library and its tests: its stream is the
// platform layer's, which is not installed.

#include <expected>
#include <string_view>
#include <system_error>

#include <zol/protocol.hpp>

#include "platform/net.hpp"

namespace zol::protocol {

// Writes one frame: the text's byte length as 4 bytes, big-endian, then the
// text. Neither opens nor closes the stream. A text too long for the length
// field is refused before anything is written (std::errc::message_size).
std::expected<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view sender,
                                                   std::string_view body);

}  // namespace zol::protocol
