#pragma once
// The live exchange's records on raw bytes, for the floors that the
// benchmarks measure the library against.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zol::bench {

// A length-prefixed record: 4 bytes big-endian, then the text.
inline std::string record(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return bytes.append(text);
}

// The whole record's size (4-byte big-endian length, then the text) at
// `at`, when it is all there.
inline std::optional<std::size_t> record_at(std::string_view bytes, std::size_t at) {
  if (bytes.size() < at + 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  if (bytes.size() < at + 4 + length) return std::nullopt;
  return 4 + length;
}

}  // namespace zol::bench
