#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "json_out.hpp"

namespace {

using zol::cli::json_out::put_string_contents;

struct Collect final : zol::cli::json_out::Sink {
  std::string text;
  std::vector<std::string> pieces;
  void put(std::string_view piece) override {
    text += piece;
    pieces.emplace_back(piece);
  }
};

std::string dumped(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the whole text gives at once, quotes off.
std::string at_once(const std::string& text) {
  const std::string quoted = dumped(nlohmann::json(text));
  return quoted.substr(1, quoted.size() - 2);
}

struct TextCase {
  const char* name;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StringContents : public ::testing::TestWithParam<TextCase> {};

// However a text is sliced, it comes out as it does in one piece: no
// character is cut in two, and a broken sequence is replaced the same way.
TEST_P(StringContents, SlicedAsAWhole) {
  const std::string& text = GetParam().text;
  for (const std::size_t slice : {1, 2, 3, 4, 5, 7, 64}) {
    Collect out;
    put_string_contents(out, text, slice);
    EXPECT_EQ(out.text, at_once(text)) << "slice " << slice;
    for (const auto& piece : out.pieces) EXPECT_FALSE(piece.empty()) << "slice " << slice;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringContents,
    ::testing::Values(TextCase{"empty", ""}, TextCase{"ascii", "plain text, \"quoted\" and \\ back"},
                      TextCase{"controls", std::string("a\0b\x01\x1f\n\r\t\x7f", 10)},
                      TextCase{"utf8", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\xA6\x89 \xE6\x97\xA5\xE6\x9C\xAC"},
                      TextCase{"broken", "a\xC3(b\xE2\x80z\xF0\x9F\xA6 \xA9\xA9\xA9\xA9\xA9 \xFF\xFE end\xE2"},
                      TextCase{"after_a_whole_one", "\xF0\x9F\xA6\x89\x80\x80\x80\x80\x80x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON text of a value written as a string value of another: what a
// host parses back is the value itself.
TEST(AsString, HoldsTheJsonTextOfWhatWasPut) {
  Collect out;
  zol::cli::json_out::AsString text(out);
  text.put(R"({"body":")");
  put_string_contents(text, "line\n\"two\" \xE2\x80\x94", 3);
  text.put(R"("})");
  const nlohmann::json value = {{"body", "line\n\"two\" \xE2\x80\x94"}};
  EXPECT_EQ(out.text, at_once(dumped(value)));
}

}  // namespace
