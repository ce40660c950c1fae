// Any bytes as what a peer sends to an owl. The reader must take exactly
// one frame whatever the pieces it comes in, refuse an over-long length
// without taking any text, never hold much more than what came, and agree
// with parse_frame_text; and parse_frame_text must undo frame_text for
// every message that the unescaped format can carry.
//
// Input layout: byte 0 chooses the piece size (1 to 256), byte 1 the limit
// (a small one, so that refusals are met, or none); the rest is the wire.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <zol/protocol.hpp>

#include "common/protocol_stream.hpp"
#include "fuzz_support.hpp"

using zol::fuzz::require;
using zol::protocol::FrameReader;

namespace {

struct Counts {
  unsigned long long inputs = 0, done = 0, too_large = 0, incomplete = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "fuzz_frame_reader: %llu inputs, %llu frames read, %llu refused as too large, %llu incomplete\n",
                 inputs, done, too_large, incomplete);
  }
};
Counts counts;

constexpr std::string_view kMarker = "__REPLY_TO__:";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ++counts.inputs;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::size_t max_bytes = data[1] < 128 ? std::size_t{data[1]} * 4 : std::numeric_limits<std::size_t>::max();
  const std::string_view wire = zol::fuzz::as_text(data + 2, size - 2);

  FrameReader whole(max_bytes);
  const std::size_t taken_whole = whole.feed(wire);
  FrameReader pieces(max_bytes);
  std::size_t taken = 0;
  for (std::size_t at = 0; at < wire.size() && pieces.state() == FrameReader::State::NeedMore; at += piece) {
    taken += pieces.feed(wire.substr(at, piece));
    require(pieces.bytes_held() <= 2 * (taken + FrameReader::CHUNK), "the reader holds far more than what came");
  }
  require(taken == taken_whole && pieces.state() == whole.state(), "the pieces changed what was read");

  const auto announced = whole.announced_length();
  require(announced.has_value() == (wire.size() >= 4), "the length is not known exactly after 4 bytes");
  switch (whole.state()) {
    case FrameReader::State::NeedMore:
      ++counts.incomplete;
      require(taken == wire.size(), "an incomplete frame left bytes untaken");
      require(!announced || wire.size() < 4 + std::size_t{*announced}, "a complete frame was not done");
      break;
    case FrameReader::State::TooLarge:
      ++counts.too_large;
      require(taken == 4 && *announced > max_bytes, "refused a length within the limit, or took text first");
      break;
    case FrameReader::State::Done: {
      ++counts.done;
      require(*announced <= max_bytes && taken == 4 + std::size_t{*announced}, "took other than one whole frame");
      const auto expected = zol::protocol::parse_frame_text(wire.substr(4, *announced));
      require(whole.take_message() == expected && pieces.take_message() == expected,
              "the reader and parse_frame_text disagree");
      require(whole.state() == FrameReader::State::NeedMore && !whole.started(), "take_message did not start over");
      break;
    }
  }

  // The same bytes as a message: byte 0 is the sender's length.
  const std::string_view all = zol::fuzz::as_text(data, size);
  const std::size_t sender_len = std::min<std::size_t>(data[0], size - 1);
  const std::string_view sender = all.substr(1, sender_len);
  const std::string_view body = all.substr(1 + sender_len);
  // The final line feed ends a marker line even in a body that holds none.
  const bool carried = sender.find('\n') == std::string_view::npos && !(sender.empty() && body.starts_with(kMarker));
  if (carried) {
    const auto back = zol::protocol::parse_frame_text(zol::protocol::frame_text(sender, body));
    require(back.from_id == sender && back.body == body, "parse_frame_text does not undo frame_text");
  }
  return 0;
}
