#pragma once
// JSON written as it is made, for answers that carry large texts: a text is
// escaped a slice at a time and passed on, never held a second time.

#include <cstddef>
#include <string_view>

namespace zol::cli::json_out {

// Where the JSON goes, in pieces of whole UTF-8 characters.
class Sink {
 public:
  virtual void put(std::string_view piece) = 0;

 protected:
  ~Sink() = default;
};

// The slice a text is escaped in.
inline constexpr std::size_t SLICE = std::size_t{64} << 10;

// A text as the inside of a JSON string, byte for byte as nlohmann's dump
// writes it (bytes that are not UTF-8 as U+FFFD), in slices of about
// `slice` bytes cut between characters.
void put_string_contents(Sink& sink, std::string_view text, std::size_t slice = SLICE);

// Puts everything it is given, as the inside of one JSON string: the JSON
// text of a value, written as a string value of another.
class AsString final : public Sink {
 public:
  explicit AsString(Sink& to) noexcept : to_(to) {}
  void put(std::string_view piece) override { put_string_contents(to_, piece); }

 private:
  Sink& to_;
};

}  // namespace zol::cli::json_out
