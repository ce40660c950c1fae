#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <zol/protocol.hpp>

#include "common/protocol_stream.hpp"

namespace zol::protocol {
namespace {

// Where the sender and the body lie in a frame text.
struct Parts {
  std::size_t sender_start = 0;
  std::size_t sender_size = 0;
  std::size_t body_start = 0;
  std::size_t body_size = 0;
};

Parts split(std::string_view text) {
  Parts p;
  if (text.starts_with(REPLY_TO_MARKER)) {
    const std::size_t line_end = text.find('\n', REPLY_TO_MARKER.size());
    if (line_end != std::string_view::npos) {
      p.sender_start = REPLY_TO_MARKER.size();
      p.sender_size = line_end - REPLY_TO_MARKER.size();
      p.body_start = line_end + 1;
    }
  }
  p.body_size = text.size() - p.body_start;
  if (p.body_size > 0 && text.back() == '\n') --p.body_size;
  return p;
}

// A frame's or a record's length field, big-endian.
std::array<char, 4> length_bytes(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>(n & 0xff)};
}

}  // namespace

Message parse_frame_text(std::string_view text) {
  const Parts p = split(text);
  Message m;
  m.from_id = text.substr(p.sender_start, p.sender_size);
  m.body = text.substr(p.body_start, p.body_size);
  return m;
}

std::optional<std::uint32_t> FrameReader::announced_length() const noexcept {
  if (length_filled_ < length_bytes_.size()) return std::nullopt;
  return static_cast<std::uint32_t>(length_);
}

std::span<char> FrameReader::buffer() {
  if (state_ != State::NeedMore) return {};
  if (length_filled_ < length_bytes_.size()) {
    return std::span(length_bytes_).subspan(length_filled_);
  }
  if (text_filled_ == text_.size()) {
    const std::size_t size = text_filled_ + std::min(CHUNK, length_ - text_filled_);
    if (size > text_.capacity()) {
      // Doubling, so that what arrives is copied a bounded number of times;
      // the last step goes to the announced length and no further, where
      // doubling on would leave up to as much again unused.
      std::size_t room = std::max(size, 2 * text_.capacity());
      if (room > length_ / 2) room = length_;
      text_.reserve(room);
    }
    text_.resize(size);
  }
  return std::span(text_).subspan(text_filled_);
}

void FrameReader::commit(std::size_t n) noexcept {
  if (state_ != State::NeedMore || n == 0) return;
  if (length_filled_ < length_bytes_.size()) {
    length_filled_ += n;
    if (length_filled_ < length_bytes_.size()) return;
    length_ = 0;
    for (char c : length_bytes_) length_ = (length_ << 8) | static_cast<unsigned char>(c);
    // Refused on the length alone: the text, however much was sent, stays
    // unread.
    if (length_ > max_bytes_) {
      state_ = State::TooLarge;
    } else if (length_ == 0) {
      state_ = State::Done;
    }
    return;
  }
  text_filled_ += n;
  if (text_filled_ == length_) state_ = State::Done;
}

std::size_t FrameReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::span<char> room = buffer();
    if (room.empty()) break;
    const std::size_t n = std::min(room.size(), bytes.size() - taken);
    std::memcpy(room.data(), bytes.data() + taken, n);
    commit(n);
    taken += n;
  }
  return taken;
}

std::string FrameReader::take_text() {
  std::string text = std::move(text_);
  text.resize(text_filled_);
  *this = FrameReader(max_bytes_);
  return text;
}

Message FrameReader::take_message() {
  std::string text = take_text();
  const Parts p = split(text);
  Message m;
  m.from_id.assign(text, p.sender_start, p.sender_size);
  // The body keeps the text's storage: a large frame is not copied again.
  text.resize(p.body_start + p.body_size);
  text.erase(0, p.body_start);
  m.body = std::move(text);
  return m;
}

std::expected<Message, std::error_code> read_message(platform::TcpStream& stream, std::size_t max_bytes) {
  FrameReader reader(max_bytes);
  while (reader.state() == FrameReader::State::NeedMore) {
    const auto n = stream.read_some(reader.buffer());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::no_message));
    reader.commit(*n);
  }
  if (reader.state() == FrameReader::State::TooLarge) {
    return std::unexpected(std::make_error_code(std::errc::message_size));
  }
  return reader.take_message();
}

std::string frame_text(std::string_view sender, std::string_view body) {
  std::string text;
  if (!sender.empty()) {
    text.reserve(REPLY_TO_MARKER.size() + sender.size() + body.size() + 2);
    text.append(REPLY_TO_MARKER).append(sender).push_back('\n');
  } else {
    text.reserve(body.size() + 1);
  }
  text.append(body).push_back('\n');
  return text;
}

namespace {

std::expected<std::string, std::error_code> id_record(std::string_view message_id) {
  if (message_id.size() > MAX_MESSAGE_ID) return std::unexpected(std::make_error_code(std::errc::message_size));
  std::string record(4, '\0');
  const auto length = length_bytes(static_cast<std::uint32_t>(MESSAGE_ID_MARKER.size() + message_id.size()));
  record.replace(0, 4, length.data(), length.size());
  record.append(MESSAGE_ID_MARKER).append(message_id);
  return record;
}

// The frame, and the record after it when there is one, in one write.
std::expected<void, std::error_code> write_frame(platform::TcpStream& stream, std::string_view sender,
                                                 std::string_view body, std::string_view record) {
  static constexpr std::string_view line_feed = "\n";
  std::uint64_t size = std::uint64_t{body.size()} + line_feed.size();
  if (!sender.empty()) size += REPLY_TO_MARKER.size() + sender.size() + line_feed.size();
  // A length that wrapped around would make the peer read the rest of the
  // text as further frames: such a text is not sent at all.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::make_error_code(std::errc::message_size));
  }
  const std::array<char, 4> length = length_bytes(static_cast<std::uint32_t>(size));
  // The text in the pieces it is made of, never copied into one: a large
  // body costs no second copy of itself.
  std::array<std::string_view, 7> pieces{
      std::string_view(length.data(), length.size()), REPLY_TO_MARKER, sender, line_feed, body, line_feed, record};
  if (sender.empty()) pieces[1] = pieces[3] = std::string_view();
  // The socket keeps no buffer of its own, so there is nothing to flush.
  return stream.write_all(pieces);
}

}  // namespace

std::expected<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view sender,
                                                   std::string_view body) {
  return write_frame(stream, sender, body, {});
}

std::expected<void, std::error_code> write_message_id(platform::TcpStream& stream, std::string_view message_id) {
  auto record = id_record(message_id);
  if (!record) return std::unexpected(record.error());
  // One write, so that the record leaves in one segment.
  return stream.write_all(*record);
}

std::expected<void, std::error_code> write_message_with_id(platform::TcpStream& stream, std::string_view sender,
                                                           std::string_view body, std::string_view message_id) {
  auto record = id_record(message_id);
  if (!record) return std::unexpected(record.error());
  return write_frame(stream, sender, body, *record);
}

std::optional<std::string_view> parse_message_id_record(std::string_view text) noexcept {
  if (!text.starts_with(MESSAGE_ID_MARKER)) return std::nullopt;
  const std::string_view id = text.substr(MESSAGE_ID_MARKER.size());
  if (!check_message_id(id)) return std::nullopt;
  return id;
}

bool frame_keeps(std::string_view sender, std::string_view body) noexcept {
  if (sender.find('\n') != std::string_view::npos) return false;
  return !sender.empty() || !body.starts_with(REPLY_TO_MARKER);
}

}  // namespace zol::protocol
