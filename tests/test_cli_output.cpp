#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "output.hpp"

namespace out = zol::cli::output;
using namespace std::literals;

namespace {

// 2026-12-20T12:00:00Z
constexpr std::int64_t NOON = 1797768000;

struct MessageCase {
  const char* name;
  zol::Message message;
  out::Via via;
  // The block ends its body with exactly one line feed: "hi" gains one, "two\nlines\n" gets no
  // second, and an empty body adds no line below the header.
  std::string block;  // for people
  // The JSON keeps the body as it was given, without an added line feed inside; the one at the end
  // closes the record.
  std::string json;   // for scripts
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageShown : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageShown, AsBlockAndAsJsonLine) {
  const auto& c = GetParam();
  const out::Message shown{.message = c.message, .via = c.via};
  EXPECT_EQ(out::message_block(shown), c.block);
  EXPECT_EQ(out::message_json(shown), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Output, MessageShown,
    testing::Values(
        MessageCase{"spool_row",
                    {.id = 7, .from_id = "b", .body = "hi", .created_at = NOON},
                    out::Via::Spool,
                    "from b · 2026-12-20T12:00:00Z · spool\nhi\n",
                    R"({"id":7,"from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z","via":"spool"})"
                    "\n"},
        // A frame not stored has no id: the key is left out, not null or 0.
        MessageCase{"live_without_sender",
                    {.id = 0, .from_id = "", .body = "two\nlines\n", .created_at = NOON + 1},
                    out::Via::Live,
                    "from (no sender) · 2026-12-20T12:00:01Z · live\ntwo\nlines\n",
                    R"({"from":"","body":"two\nlines\n","created_at":"2026-12-20T12:00:01Z","via":"live"})"
                    "\n"},
        // dump() throws on these bytes unless told to replace them. For
        // people, bytes outside UTF-8 stand; NUL is a control, escaped.
        MessageCase{"body_not_utf8",
                    {.id = 1,
                     .from_id = "\xC3(",
                     .body = std::string("a\xFF"
                                         "b\0c"sv),
                     .created_at = 0},
                    out::Via::Spool,
                    "from \xC3( · 1970-01-01T00:00:00Z · spool\na\xFF"
                    "b\\x00c\n",
                    "{\"id\":1,\"from\":\"\xEF\xBF\xBD(\",\"body\":\"a\xEF\xBF\xBD"
                    "b\\u0000c\","
                    "\"created_at\":\"1970-01-01T00:00:00Z\",\"via\":\"spool\"}\n"},
        // A clipboard write in the sender and a screen clear in the body
        // reach a terminal only as text; the JSON line is as before.
        MessageCase{
            "terminal_escapes",
            {.id = 2, .from_id = "\x1b]52;c;aGk=\a", .body = "\x1b[2Jline\r\nnext\ttab\rover\n", .created_at = NOON},
            out::Via::Spool,
            "from \\x1b]52;c;aGk=\\x07 · 2026-12-20T12:00:00Z · spool\n"
            "\\x1b[2Jline\r\nnext\ttab\\x0dover\n",
            R"({"id":2,"from":"\u001b]52;c;aGk=\u0007","body":"\u001b[2Jline\r\nnext\ttab\rover\n",)"
            R"("created_at":"2026-12-20T12:00:00Z","via":"spool"})"
            "\n"},
        // The sender's id beside the row's; a live frame has the one alone.
        MessageCase{"spool_row_with_message_id",
                    {.id = 7, .from_id = "b", .body = "hi", .created_at = NOON, .message_id = "ci-812"},
                    out::Via::Spool,
                    "from b · 2026-12-20T12:00:00Z · spool\nhi\n",
                    R"({"id":7,"message_id":"ci-812","from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z",)"
                    R"("via":"spool"})"
                    "\n"},
        MessageCase{"live_with_message_id",
                    {.id = 0, .from_id = "b", .body = "hi", .created_at = NOON, .message_id = "a \"quoted\" id"},
                    out::Via::Live,
                    "from b · 2026-12-20T12:00:00Z · live\nhi\n",
                    R"({"message_id":"a \"quoted\" id","from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z",)"
                    R"("via":"live"})"
                    "\n"},
        // A line feed in a sender would forge a header line of its own.
        MessageCase{"line_feed_in_sender",
                    {.id = 0, .from_id = "x\nfrom boss", .body = "", .created_at = NOON + 1},
                    out::Via::Live,
                    "from x\\x0afrom boss · 2026-12-20T12:00:01Z · live\n",
                    R"({"from":"x\nfrom boss","body":"","created_at":"2026-12-20T12:00:01Z","via":"live"})"
                    "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  // Tabs, line feeds and CR LF pairs stay; a CR without its line feed is still escaped, as the
  // body of "terminal_escapes" shows.
  std::string body;    // keep_lines
  // Here tabs, CR and LF are escaped too, because a sender has to stay on the one header line.
  std::string sender;  // not
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ControlsEscaped : public testing::TestWithParam<EscapeCase> {};

TEST_P(ControlsEscaped, InBodiesAndIds) {
  const auto& c = GetParam();
  EXPECT_EQ(out::escape_controls(c.text, true), c.body);
  EXPECT_EQ(out::escape_controls(c.text, false), c.sender);
}

INSTANTIATE_TEST_SUITE_P(
    Output, ControlsEscaped,
    testing::Values(EscapeCase{"plain_utf8", "grüße ✓ 日本", "grüße ✓ 日本", "grüße ✓ 日本"},
                    EscapeCase{"del_and_bell", "a\x7F\a", "a\\x7f\\x07", "a\\x7f\\x07"},
                    EscapeCase{"lines_and_tabs", "a\tb\r\nc\n", "a\tb\r\nc\n", "a\\x09b\\x0d\\x0ac\\x0a"},
                    // U+009B is CSI to a terminal in UTF-8; 0x9B alone is CSI
                    // to one that reads bytes; 0x97 inside 日 is neither.
                    EscapeCase{"c1_controls",
                               "\xC2\x9B"
                               "2J \x9B"
                               "2J \xE6\x97\xA5 \xC2\xA0",
                               "\\u009b2J \\x9b2J \xE6\x97\xA5 \xC2\xA0", "\\u009b2J \\x9b2J \xE6\x97\xA5 \xC2\xA0"},
                    EscapeCase{"not_utf8_stands", "\xFF\xC3(", "\xFF\xC3(", "\xFF\xC3("}),
    [](const auto& info) { return std::string(info.param.name); });

// A large body goes out in pieces: no piece may split a character or a
// CR LF, or the escapes would differ from those of the body whole.
TEST(Output, BodyInPiecesIsEscapedAsAWhole) {
  // Holds what a cut could spoil: CR LF, three-byte characters, a two-byte C1 control, a lone CR
  // right before a CR LF, and bytes outside UTF-8.
  const std::string body = "a\r\nb\x1b日本\xC2\x9B\xC2\xA0z\r\r\n\xFF\x9B end";
  // The small sizes matter most. At size 1 the piece for CR LF has to be longer than asked: cut
  // after the CR, it would come out as \x0d, while the whole body keeps the pair.
  for (std::size_t size = 1; size <= 8; ++size) {
    std::string escaped;
    for (std::string_view rest = body; !rest.empty();) {
      const auto piece = out::next_body_piece(rest, size);
      // Has to stop the test: an empty piece would remove nothing from `rest`, and the loop would
      // never end.
      ASSERT_FALSE(piece.empty());
      escaped += out::escape_controls(piece, true);
      rest.remove_prefix(piece.size());
    }
    EXPECT_EQ(escaped, out::escape_controls(body, true)) << "pieces of " << size;
  }
}

TEST(Output, DeadLetterShowsItsIdAndReceipts) {
  const zol::Message letter{.id = 7, .from_id = "b", .body = "hi", .created_at = NOON, .lease = "7:5"};
  const out::Message dead{.message = letter, .via = out::Via::Dead, .receipts = 5};
  EXPECT_EQ(out::message_header(dead), "from b · 2026-12-20T12:00:00Z · dead · id 7 · leased 5 times\n");
  EXPECT_EQ(out::message_json(dead),
            R"({"id":7,"from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z","via":"dead","receipts":5})"
            "\n");
}

// Beside id, from, body and created_at: the lease only for a reader who
// keeps it, how it came only where that is said (the MCP server's answer
// leaves it out), each after the others in this order.
TEST(Output, JsonKeysFollowHowTheMessageIsShown) {
  const zol::Message m{.id = 7, .from_id = "b", .body = "hi", .created_at = NOON, .lease = "7:1"};
  const std::string keys = R"({"id":7,"from":"b","body":"hi","created_at":"2026-12-20T12:00:00Z")";
  const struct {
    const char* what;
    out::Message shown;
    std::string rest;
  } rows[] = {
      {"leased, shown to be acknowledged", {.message = m}, R"(,"via":"spool"})"},
      {"leased, kept for the reader",
       {.message = m, .via = out::Via::Live, .lease = true},
       R"(,"via":"live","lease":"7:1"})"},
      {"in the MCP server's answer", {.message = m, .via = std::nullopt}, "}"},
  };
  for (const auto& row : rows) EXPECT_EQ(out::message_json(row.shown), keys + row.rest + "\n") << row.what;
}

TEST(Output, AgentTableAlignsItsColumnsUnderAHeader) {
  const out::Agent rows[] = {
      {.id = "grüße", .address = "127.0.0.1:5000", .pid = 42, .started = "2026-12-20T12:00:00Z", .alive = true},
      {.id = "a\x1b[2J", .address = "[::1]:9", .pid = std::nullopt, .started = "", .alive = false}};
  // Widths count characters after escaping, not bytes: the escaped second id takes 8 columns, so
  // "grüße", 5 characters in 7 bytes, is padded by 3 before the two-space gap. A missing pid shows
  // as "-", an empty start stays blank, and the last column has no padding.
  EXPECT_EQ(out::agent_table(rows),
            "OWL       ADDRESS         PID  STARTED               PROCESS\n"
            "grüße     127.0.0.1:5000  42   2026-12-20T12:00:00Z  alive\n"
            "a\\x1b[2J  [::1]:9         -                          gone\n");
}

TEST(Output, AgentLineAndJson) {
  EXPECT_EQ(out::agent_line(
                {.id = "a", .address = "127.0.0.1:5000", .pid = 42, .started = "2026-12-20T12:00:00Z", .alive = true}),
            "a  127.0.0.1:5000  pid 42  started 2026-12-20T12:00:00Z  alive\n");
  // A missing pid is written as null here, unlike the id of a live message, whose key is left out.
  EXPECT_EQ(out::agent_json({.id = "a", .address = "[::1]:9", .pid = std::nullopt, .started = "", .alive = false}),
            R"({"id":"a","address":"[::1]:9","pid":null,"started":"","alive":false})"
            "\n");
}

}  // namespace
