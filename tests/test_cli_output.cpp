#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "output.hpp"

namespace out = zol::cli::output;
using namespace std::literals;

namespace {

// 2026-12-20T12:00:00Z
constexpr std::int64_t NOON = 1797768000;

struct MessageCase {
  const char* name;
  out::Message message;
  std::string block;  // for people
  std::string json;   // for scripts
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageShown : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageShown, AsBlockAndAsJsonLine) {
  const auto& c = GetParam();
  EXPECT_EQ(out::message_block(c.message), c.block);
  EXPECT_EQ(out::message_json(c.message), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Output, MessageShown,
    testing::Values(
        MessageCase{"spool_row",
                    {.id = 7, .from = "b", .body = "hi", .created_at = NOON, .via = out::Via::Spool},
                    "from b · 2026-12-20T12:00:00Z · spool\nhi\n",
                    R"({"id":7,"from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z","via":"spool"})"
                    "\n"},
        // A live frame has no id: the key is left out, not null or 0.
        MessageCase{"live_without_sender",
                    {.id = std::nullopt,
                     .from = "",
                     .body = "two\nlines\n",
                     .created_at = std::string{"2026-12-20T12:00:01Z"},
                     .via = out::Via::Live},
                    "from (no sender) · 2026-12-20T12:00:01Z · live\ntwo\nlines\n",
                    R"({"from":"","body":"two\nlines\n","created_at":"2026-12-20T12:00:01Z","via":"live"})"
                    "\n"},
        // dump() throws on these bytes unless told to replace them.
        MessageCase{"body_not_utf8",
                    {.id = 1, .from = "\xC3(", .body = "a\xFF" "b\0c"sv, .created_at = 0, .via = out::Via::Spool},
                    std::string{"from \xC3( · 1970-01-01T00:00:00Z · spool\na\xFF" "b"} + '\0' + "c\n",
                    "{\"id\":1,\"from\":\"\xEF\xBF\xBD(\",\"body\":\"a\xEF\xBF\xBD" "b\\u0000c\","
                    "\"created_at\":\"1970-01-01T00:00:00Z\",\"via\":\"spool\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Output, AgentLineAndJson) {
  EXPECT_EQ(out::agent_line({.id = "a", .address = "127.0.0.1:5000", .pid = 42, .started = "2026-12-20T12:00:00Z",
                             .alive = true}),
            "a  127.0.0.1:5000  pid 42  started 2026-12-20T12:00:00Z  alive\n");
  EXPECT_EQ(out::agent_json({.id = "a", .address = "[::1]:9", .pid = std::nullopt, .started = "", .alive = false}),
            R"({"id":"a","address":"[::1]:9","pid":null,"started":"","alive":false})"
            "\n");
}

}  // namespace
