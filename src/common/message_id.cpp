// Message ids: made by the sender, checked where a caller gives one.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <zol/message.hpp>

namespace zol {

std::string new_message_id() {
  // A device per id: nothing is kept between calls, so a forked process
  // never repeats its parent's ids.
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

std::expected<void, Error> check_message_id(std::string_view message_id) {
  if (message_id.empty() || message_id.size() > MAX_MESSAGE_ID) {
    return std::unexpected(Error::refused("a message id is 1 to " + std::to_string(MAX_MESSAGE_ID) +
                                          " characters, not " + std::to_string(message_id.size())));
  }
  for (const char c : message_id) {
    if (c < 0x20 || c > 0x7E) {
      return std::unexpected(
          Error::refused("a message id is printable ASCII only, without control characters or other bytes"));
    }
  }
  return {};
}

}  // namespace zol
