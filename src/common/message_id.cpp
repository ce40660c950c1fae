// Message ids: made by the sender, checked where a caller gives one.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <zol/message.hpp>

#include "platform/process.hpp"

namespace zol {

std::string new_message_id() {
  // The system's source costs about 5 us for 128 bits here (RDSEED), a
  // sixtieth of an enqueue: it seeds an engine per thread instead, seeded
  // again in a child process, which would otherwise repeat its parent's ids.
  struct Source {
    std::uint32_t pid = 0;
    std::mt19937_64 engine;
  };
  thread_local Source source;
  const std::uint32_t pid = platform::current_process_id();
  if (source.pid != pid) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    source.engine.seed(seed);
    source.pid = pid;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = source.engine();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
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
