#pragma once
// The owl post's frame: what a sender writes to an owl's inbox, and how the
// text of one frame reads back as a sender and a body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <zol/message.hpp>

namespace zol::protocol {

// "__REPLY_TO__:" sender, a line feed, the body, a line feed; with an empty
// sender only the body and a line feed. Nothing is escaped.
std::string frame_text(std::string_view sender, std::string_view body);

// The marker that opens a frame's sender line.
inline constexpr std::string_view REPLY_TO_MARKER = "__REPLY_TO__:";

// Whether the frame of this sender and body reads back as them: false for
// a sender that holds a line feed, and for an empty sender with a body that
// begins with the marker (it would read as a sender line).
bool frame_keeps(std::string_view sender, std::string_view body) noexcept;

// What an inbox writes on a connection as soon as it has accepted it,
// before it reads a byte: a sender that reads it knows that the peer
// answers, so that an end without ACK after it means "not kept", also from
// an inbox that died (where the OS ends its connections in order).
inline constexpr char GREETING = '\x05';
// What an inbox answers once the frame is durable in the owl's spool; a
// sender shuts its side after the frame and reads GREETING, then this (or
// an end without either, from a peer that speaks only the one-way frame).
inline constexpr char ACK = '\x06';

// What a sender that was greeted writes after its frame, before it shuts
// its side: a record of the frame's shape (4 bytes of length, the text)
// whose text is this marker and the message id, so that a frame that comes
// again, by whatever path, is stored once. A sender that was not greeted
// writes none: a one-way peer reads the frame byte for byte.
inline constexpr std::string_view MESSAGE_ID_MARKER = "__MESSAGE_ID__:";
// The longest text of that record.
inline constexpr std::size_t MAX_MESSAGE_ID_RECORD = MESSAGE_ID_MARKER.size() + MAX_MESSAGE_ID;
// The message id in the record's text; none when the text is not such a
// record, or its id one that check_message_id refuses.
std::optional<std::string_view> parse_message_id_record(std::string_view text) noexcept;

// The largest frame text a reader takes by default.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{16} << 20;

// The inverse of frame_text, as a Message with no id, time or lease yet:
// the sender (from_id) is taken off only when the text begins with
// "__REPLY_TO__:" and holds a line feed, else it is empty; the body is the
// rest without its final line feed. Nothing is escaped, so two
// messages do not come back as sent: a sender that holds a line feed ends at
// its first one, and the rest of it starts the body; a body without a sender
// that begins with the marker reads as a sender line (the final line feed
// ends that line when the body holds none).
Message parse_frame_text(std::string_view text);

}  // namespace zol::protocol
