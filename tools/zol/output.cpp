#include "output.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>
#include <zol/sync_settings.hpp>

namespace zol::cli::output {

std::string_view via_text(Via via) noexcept {
  switch (via) {
    case Via::Live:
      return "live";
    case Via::Dead:
      return "dead";
    case Via::Spool:
      break;
  }
  // Shared by Spool and by a value outside the enumerators, so the function returns text for
  // whatever it is given.
  return "spool";
}

std::string created_at_text(const Message& message) {
  const auto secs = std::chrono::seconds{message.message.created_at};
  return sync_settings::format_rfc3339(std::chrono::system_clock::time_point{secs});
}

namespace {

// Appends the prefix and two lowercase hex digits, high half first: "\x" with 0x1B gives \x1b.
void append_escape(std::string& out, std::string_view prefix, unsigned char value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[value >> 4];
  out += kHex[value & 0xF];
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0
// when none starts there.
std::size_t utf8_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so text must not be empty; escape_controls calls only while i
  // is inside its text.
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Four leads narrow the range of the second byte: E0 and F0 to refuse overlong forms, ED to
    // refuse surrogates (ED A0 80 would be U+D800), F4 to stop at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, as at(1) would otherwise read past a sequence cut short at the end.
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// The code point of a well-formed UTF-8 sequence of two bytes or more.
char32_t code_point(std::string_view sequence) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  char32_t cp = at(0) & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) cp = (cp << 6) | (at(i) & 0x3F);
  return cp;
}

// Characters beyond ASCII that show as nothing or as white space: Unicode's
// white space that is no control, and its default-ignorable characters (joiners,
// direction marks, fillers, variation selectors, tags).
bool is_blank(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kBlanks[] = {
      {0xA0, 0xA0},     {0xAD, 0xAD},       {0x34F, 0x34F},     {0x61C, 0x61C},     {0x115F, 0x1160},
      {0x1680, 0x1680}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x202A, 0x202F},
      {0x205F, 0x206F}, {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::ranges::any_of(kBlanks, [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// How escape_controls and block_text treat a carriage return before a line
// feed, U+2028 and U+2029.
enum class Breaks { KeepCrLf, Escape };

std::string escape(std::string_view text, bool keep_lines, Breaks breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool crlf = breaks == Breaks::KeepCrLf && byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      const bool layout = byte == '\n' || byte == '\t' || crlf;
      if ((byte < 0x20 && !(keep_lines && layout)) || byte == 0x7F) {
        append_escape(out, "\\x", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    if (const std::size_t length = utf8_length(text.substr(i))) {
      const char32_t cp = code_point(text.substr(i, length));
      // U+0080..U+009F: a terminal in UTF-8 reads U+009B as the start of a command.
      if (cp <= 0x9F) {
        append_escape(out, "\\u00", static_cast<unsigned char>(cp));
      } else if (breaks == Breaks::Escape && (cp == 0x2028 || cp == 0x2029)) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    // A byte outside UTF-8: in 0x80..0x9F, a control to a terminal that
    // reads single bytes.
    if (byte <= 0x9F) {
      append_escape(out, "\\x", byte);
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  return out;
}

// The length of the blanks that the line starts with.
std::size_t leading_blanks(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    const std::size_t length = utf8_length(line.substr(at));
    if (length == 0 || !is_blank(code_point(line.substr(at, length)))) break;
    at += length;
  }
  return at;
}

bool starts_like_block_line(std::string_view line) {
  line.remove_prefix(leading_blanks(line));
  if (line.size() < 4 || line[0] != '[') return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(line[1]) == 'z' && lower(line[2]) == 'o' && lower(line[3]) == 'l';
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_lines) {
  return escape(text, keep_lines, Breaks::KeepCrLf);
}

std::string block_text(std::string_view text, bool lines) {
  const std::string escaped = escape(text, lines, Breaks::Escape);
  if (!lines) return escaped;
  std::string out;
  out.reserve(escaped.size() + 2);
  for (std::size_t start = 0; start < escaped.size();) {
    const std::size_t end = std::min(escaped.find('\n', start), escaped.size());
    const std::string_view line = std::string_view(escaped).substr(start, end - start);
    if (starts_like_block_line(line)) out += '\\';
    out += line;
    if (end < escaped.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string message_header(const Message& message) {
  const zol::Message& m = message.message;
  std::string header = "from ";
  header += m.from_id.empty() ? std::string{"(no sender)"} : escape_controls(m.from_id, false);
  header += " · ";
  header += created_at_text(message);
  header += " · ";
  header += via_text(message.via.value_or(Via::Spool));
  if (message.receipts) {
    header += " · id " + std::to_string(m.id) + " · leased " + std::to_string(*message.receipts) + " times";
  }
  header += '\n';
  return header;
}

// Returns the front of rest, to be removed by the caller before the next call. Size must be at
// least 1 when rest is not empty, and a piece may be longer than size: the cut only moves forward,
// to the end if need be. With "ab\r\ncd" and size 3, the cut falls after \r and moves on to 4,
// giving "ab\r\n".
std::string_view next_body_piece(std::string_view rest, std::size_t size) {
  if (rest.size() <= size) return rest;
  // Cut after a plain ASCII byte other than a carriage return, so that no
  // character and no line end is split between two pieces.
  std::size_t cut = size;
  while (cut < rest.size()) {
    const auto byte = static_cast<unsigned char>(rest[cut - 1]);
    if (byte < 0x80 && byte != '\r') break;
    ++cut;
  }
  return rest.substr(0, cut);
}

std::string message_block(const Message& message) {
  const std::string_view body = message.message.body;
  std::string block = message_header(message);
  block += escape_controls(body, true);
  if (!body.empty() && !body.ends_with('\n')) block += '\n';
  return block;
}

void put_message_json(json_out::Sink& out, const Message& message) {
  const zol::Message& m = message.message;
  const auto text = [&out](std::string_view key, std::string_view value) {
    out.put(key);
    json_out::put_string_contents(out, value);
    out.put("\"");
  };
  // Every object reads id, message_id, from, body, created_at, via, in that
  // order; a key without a value (no row, no message id) is left out.
  std::string_view next = "{";
  if (m.id != 0) {
    out.put(R"({"id":)");
    out.put(std::to_string(m.id));
    next = ",";
  }
  if (!m.message_id.empty()) {
    out.put(next);
    text(R"("message_id":")", m.message_id);
    next = ",";
  }
  out.put(next);
  text(R"("from":")", m.from_id);
  text(R"(,"body":")", m.body);
  text(R"(,"created_at":")", created_at_text(message));
  if (message.via) text(R"(,"via":")", via_text(*message.via));
  if (message.lease && !m.lease.empty()) text(R"(,"lease":")", m.lease);
  if (message.receipts) {
    out.put(R"(,"receipts":)");
    out.put(std::to_string(*message.receipts));
  }
  out.put("}");
}

std::string message_json(const Message& message) {
  struct Line final : json_out::Sink {
    std::string text;
    void put(std::string_view piece) override { text += piece; }
  } line;
  put_message_json(line, message);
  line.text += '\n';
  return std::move(line.text);
}

std::string agent_line(const Agent& agent) {
  std::string line = escape_controls(agent.id, false);
  line += "  ";
  line += escape_controls(agent.address, false);
  line += "  pid ";
  line += agent.pid ? std::to_string(*agent.pid) : std::string{"-"};
  line += "  started ";
  line += escape_controls(agent.started, false);
  line += agent.alive ? "  alive\n" : "  gone\n";
  return line;
}

namespace {

// Columns are counted in characters (UTF-8 lead bytes), which is what most
// terminals give one cell each.
std::size_t width(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped, so "é", two bytes, counts as one.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Needs two passes, since a column's width is known only after every row is seen; rows may differ
// in length.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces: "OWL" in a column 5 wide gets 5 - 3 + 2 = 4. The
      // last cell gets none, so lines have no trailing blanks.
      if (i + 1 < row.size()) line.append(widths[i] - width(row[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string agent_table(std::span<const Agent> agents) {
  std::vector<std::vector<std::string>> rows{{"OWL", "ADDRESS", "PID", "STARTED", "PROCESS"}};
  // A machine column only where the relay stands in for some owl.
  const bool machines = std::ranges::any_of(agents, [](const Agent& a) { return a.machine.has_value(); });
  if (machines) rows[0].push_back("MACHINE");
  for (const auto& agent : agents) {
    rows.push_back({escape_controls(agent.id, false), escape_controls(agent.address, false),
                    agent.pid ? std::to_string(*agent.pid) : std::string{"-"}, escape_controls(agent.started, false),
                    agent.alive ? "alive" : "gone"});
    if (machines) rows.back().push_back(agent.machine ? escape_controls(*agent.machine, false) : std::string{"-"});
  }
  return table(rows);
}

std::string waiting_table(std::span<const Waiting> owls) {
  std::vector<std::vector<std::string>> rows{{"OWL", "WAITING"}};
  for (const auto& owl : owls) rows.push_back({escape_controls(owl.id, false), std::to_string(owl.count)});
  return table(rows);
}

std::string waiting_json(const Waiting& owl) {
  nlohmann::ordered_json line;
  line["id"] = owl.id;
  line["waiting"] = owl.count;
  return json_line(line);
}

std::string agent_json(const Agent& agent) {
  nlohmann::ordered_json line;
  line["id"] = agent.id;
  line["address"] = agent.address;
  line["pid"] = agent.pid ? nlohmann::ordered_json(*agent.pid) : nlohmann::ordered_json(nullptr);
  line["started"] = agent.started;
  line["alive"] = agent.alive;
  if (agent.machine) line["machine"] = *agent.machine;
  return json_line(line);
}

std::string path_text(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

}  // namespace zol::cli::output
