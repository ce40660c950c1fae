#pragma once
// The frame writer and reader, for the library and its tests: its stream is the
// platform layer's, which is not installed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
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

// Writes the message id record (MESSAGE_ID_MARKER) after a frame, to a peer
// that greeted.
std::expected<void, std::error_code> write_message_id(platform::TcpStream& stream, std::string_view message_id);

// The frame and its message id record in one write, to a peer that greeted
// before it: a sender that dies while it writes leaves no frame that the
// peer would take without its id (short of a frame too large for the
// socket's buffer, which goes out in several).
std::expected<void, std::error_code> write_message_with_id(platform::TcpStream& stream, std::string_view sender,
                                                           std::string_view body, std::string_view message_id);

// Takes one frame apart as its bytes arrive, in whatever pieces, so that a
// reader that waits on many connections at once and read_message share one
// implementation. The text grows with the bytes that came, one chunk at a
// time: a peer that announces 16 MiB and sends 10 bytes costs one chunk, not
// 16 MiB. Nothing beyond the frame is taken.
//
// Either hand it bytes (feed), or let it say where the next read goes
// (buffer, then commit), which saves the copy.
class FrameReader {
 public:
  enum class State {
    NeedMore,  // the frame is not complete yet
    Done,      // take_message
    TooLarge,  // the length announced is over the limit; no text was taken
  };
  // The most a reader asks for at once, and so the most it holds beyond
  // the bytes that came.
  static constexpr std::size_t CHUNK = std::size_t{64} << 10;

  explicit FrameReader(std::size_t max_bytes = MAX_FRAME_BYTES) noexcept : max_bytes_(max_bytes) {}

  State state() const noexcept { return state_; }
  // Whether any byte has come; a connection that ends before is no sender
  // at all rather than a broken frame.
  bool started() const noexcept { return length_filled_ > 0; }
  // The text length the frame announced, once its 4 bytes are in.
  std::optional<std::uint32_t> announced_length() const noexcept;

  // Room for the next bytes: never more than the frame still lacks, nor
  // than CHUNK; empty unless NeedMore. Valid until the next call.
  std::span<char> buffer();
  // The first n bytes of buffer() have been written.
  void commit(std::size_t n) noexcept;
  // Copies in what the frame still lacks; the number of bytes taken.
  std::size_t feed(std::string_view bytes);

  // The message, once Done (as parse_frame_text reads the text, without a
  // copy of it); the reader then starts over.
  Message take_message();

  // The text as it came, once Done; the reader then starts over.
  std::string take_text();

  // The memory the text holds now, for seeing what a lying peer costs.
  std::size_t bytes_held() const noexcept { return text_.capacity(); }

 private:
  std::size_t max_bytes_;
  State state_ = State::NeedMore;
  std::array<char, 4> length_bytes_{};
  std::size_t length_filled_ = 0;
  std::size_t length_ = 0;
  std::string text_;  // its size runs ahead of text_filled_ by the room handed out
  std::size_t text_filled_ = 0;
};

// Reads one frame and parses it (parse_frame_text). A length over max_bytes
// is std::errc::message_size, returned before any of the text is read; the
// text is taken as it arrives, never by allocating the length it claims.
// A stream that ends before the whole frame (even before its length) is
// std::errc::no_message; the stream's read time-out applies to each wait for
// bytes, and a wait that passes is std::errc::timed_out. Nothing after the
// frame is read from the stream.
std::expected<Message, std::error_code> read_message(platform::TcpStream& stream,
                                                     std::size_t max_bytes = MAX_FRAME_BYTES);

}  // namespace zol::protocol
