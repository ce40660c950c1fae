#include "json_out.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace zol::cli::json_out {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a slice that would end at `end` ends: before the character that
// holds that byte. Cut before a byte that is not a continuation, a broken
// sequence comes out as the same replacement on both sides; after four
// continuations in a row, none belongs to a character still open.
std::size_t cut(std::string_view text, std::size_t end) {
  std::size_t at = end;
  while (at > 0 && end - at < 3 && is_continuation(text[at])) --at;
  if (is_continuation(text[at])) return end;
  if (at > 0) return at;
  // A slice shorter than the first character: the character whole.
  std::size_t first = 1;
  while (first < text.size() && first < 4 && is_continuation(text[first])) ++first;
  return first;
}

}  // namespace

void put_string_contents(Sink& sink, std::string_view text, std::size_t slice) {
  slice = std::max<std::size_t>(slice, 1);
  while (!text.empty()) {
    const std::size_t size = text.size() <= slice ? text.size() : cut(text, slice);
    const std::string quoted = nlohmann::json(std::string(text.substr(0, size)))
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    sink.put(std::string_view(quoted).substr(1, quoted.size() - 2));
    text.remove_prefix(size);
  }
}

}  // namespace zol::cli::json_out
