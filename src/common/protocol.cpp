#include <zol/protocol.hpp>

#include <array>
#include <cstdint>
#include <limits>

#include "common/protocol_stream.hpp"

namespace zol::protocol {
namespace {

constexpr std::string_view REPLY_TO_MARKER = "__REPLY_TO__:";

}  // namespace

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

std::expected<void, std::error_code> write_message(platform::TcpStream& stream, std::string_view sender,
                                                   std::string_view body) {
  const std::string text = frame_text(sender, body);
  // A length that wrapped around would make the peer read the rest of the
  // text as further frames: such a text is not sent at all.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::make_error_code(std::errc::message_size));
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  const std::array<char, 4> length{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                                   static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  if (auto r = stream.write_all(std::string_view(length.data(), length.size())); !r) return r;
  // The socket keeps no buffer of its own, so there is nothing to flush.
  return stream.write_all(text);
}

}  // namespace zol::protocol
