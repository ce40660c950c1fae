#pragma once
// The frame writer and reader, for the library and its tests: its stream is the
// platform layer's, which is not installed.

#include <cstddef>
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

// Reads one frame and parses it (parse_frame_text). A length over max_bytes
// is std::errc::message_size, returned before any of the text is read; the
// text is taken as it arrives, never by allocating the length it claims.
// A stream that ends before the whole frame is std::errc::no_message; the
// stream's read time-out applies to each wait for bytes.
std::expected<Message, std::error_code> read_message(platform::TcpStream& stream,
                                                     std::size_t max_bytes = MAX_FRAME_BYTES);

}  // namespace zol::protocol
