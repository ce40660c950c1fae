/*
 * Maps each agent host to its config files and to the hook commands zol has there, and takes both
 * apart again when they are read back. The building and parsing halves must agree: hook_entries
 * writes the command shape that own_hook_command matches, and the toml part looks for the layout
 * that server_values expects. In the toml part, read() drives a Reader over the whole text and
 * lists headers and keys with their byte offsets. server_tables turns that list into byte ranges,
 * and server_values then reads only the lines inside them. Nothing here opens or writes a file;
 * callers pass text in and get paths, ranges or strings back.
 */
#include "host_files.hpp"

#include <algorithm>
#include <regex>

#include "os.hpp"

namespace fs = std::filesystem;

namespace zol::cli::hosts {

std::string_view host_name(Host host) {
  switch (host) {
    case Host::Claude:
      return "claude";
    case Host::Codex:
      return "codex";
    case Host::Gemini:
      return "gemini";
  }
  return "claude";
}

std::optional<Host> host_named(std::string_view name) {
  // Searches through host_name, so each spelling is kept in one place; the match is exact and
  // case-sensitive.
  for (Host host : ALL_HOSTS) {
    if (host_name(host) == name) return host;
  }
  return std::nullopt;
}

// Going through char8_t makes the path read the bytes as UTF-8 on every platform; a plain char
// string would be taken in the native narrow encoding, which on Windows is often not UTF-8.
fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

namespace {

std::optional<fs::path> env_path(const char* name) {
  auto value = os::environment(name);
  // A variable set to nothing counts as unset, so callers go on to their next choice instead of
  // building a path relative to the working directory.
  if (!value || value->empty()) return std::nullopt;
  return utf8_path(*value);
}

// The user's home as Node's os.homedir() finds it, which is where these
// hosts look.
std::optional<fs::path> user_home() {
#ifdef _WIN32
  if (auto profile = env_path("USERPROFILE")) return profile;
  return env_path("HOME");
#else
  return env_path("HOME");
#endif
}

}  // namespace

std::vector<HostFile> project_files(Host host, const fs::path& project) {
  switch (host) {
    case Host::Claude:
      return {{project / ".mcp.json", Format::Json, Holds::Mcp},
              {project / ".claude" / "settings.json", Format::Json, Holds::Hooks}};
    case Host::Codex:
      return {{project / ".codex" / "config.toml", Format::Toml, Holds::Mcp},
              {project / ".codex" / "hooks.json", Format::Json, Holds::Hooks}};
    case Host::Gemini:
      // One entry covers both parts here, so code that looks for the hooks file or the MCP file
      // must also accept McpAndHooks.
      return {{project / ".gemini" / "settings.json", Format::Json, Holds::McpAndHooks}};
  }
  return {};
}

std::vector<HostFile> user_files(Host host) {
  switch (host) {
    case Host::Claude: {
      // CLAUDE_CONFIG_DIR holds both files; without it the MCP servers are
      // in ~/.claude.json beside ~/.claude.
      if (auto dir = env_path("CLAUDE_CONFIG_DIR")) {
        return {{*dir / ".claude.json", Format::Json, Holds::Mcp},
                {*dir / "settings.json", Format::Json, Holds::Hooks}};
      }
      auto home = user_home();
      if (!home) return {};
      return {{*home / ".claude.json", Format::Json, Holds::Mcp},
              {*home / ".claude" / "settings.json", Format::Json, Holds::Hooks}};
    }
    case Host::Codex: {
      auto dir = env_path("CODEX_HOME");
      // CODEX_HOME stands for the .codex directory itself, so nothing is appended: /x gives
      // /x/config.toml. Only the fallback from the home adds .codex.
      if (!dir) {
        auto home = user_home();
        if (!home) return {};
        dir = *home / ".codex";
      }
      return {{*dir / "config.toml", Format::Toml, Holds::Mcp}, {*dir / "hooks.json", Format::Json, Holds::Hooks}};
    }
    case Host::Gemini: {
      // Unlike CODEX_HOME, this variable replaces the home, and .gemini is still appended: /x
      // gives /x/.gemini/settings.json.
      auto home = env_path("GEMINI_CLI_HOME");
      if (!home) home = user_home();
      if (!home) return {};
      return {{*home / ".gemini" / "settings.json", Format::Json, Holds::McpAndHooks}};
    }
  }
  return {};
}

// Builds commands such as "/opt/zol" hook --host codex --wait 30 --owl planner. The order of the
// parts is fixed by the pattern in own_hook_command, so a new or moved option must be changed in
// both, or setup's own entries are no longer recognised. Both zol and owl go in unescaped;
// setup_safe_owl tells which owls can stand so.
std::vector<HookEntry> hook_entries(Host host, std::string_view zol, std::string_view owl, std::optional<int> wait) {
  // Quoted, so that a path with blanks stays one word for the host's shell.
  const std::string program = "\"" + std::string(zol) + "\" hook";
  const std::string tail = " --owl " + std::string(owl);
  const std::string waits = wait ? " --wait " + std::to_string(*wait) : std::string();
  // A waiting stop is given a minute more than its wait before the host
  // kills it; gemini counts in milliseconds.
  const auto stop_timeout = [&](long long unit) -> std::optional<long long> {
    if (!wait) return std::nullopt;
    // A wait of 30 gives 90 with unit 1 and 90000 with unit 1000. The long long 60 widens the sum
    // before it is made, so even the largest int wait does not overflow.
    return (*wait + 60LL) * unit;
  };
  const auto e = [](std::string event, std::string command, bool rewake = false,
                    std::optional<long long> timeout = std::nullopt) {
    return HookEntry{std::move(event), std::move(command), rewake, timeout};
  };
  switch (host) {
    case Host::Claude: {
      const std::string command = program + tail;
      // The wake at the start too, so that a session never prompted wakes;
      // its time-out past the waiter's own bound (3300 s), so that the host
      // never kills a waiter and leaves the session without one.
      // A waiting stop (a worker's loop in one-shot runs) takes the wake's
      // place: both would wait for the same mail.
      const std::string rewake = program + " --rewake" + tail;
      if (wait) {
        return {e("SessionStart", command), e("UserPromptSubmit", command),
                e("Stop", program + waits + tail, false, stop_timeout(1))};
      }
      // SessionStart and Stop each appear twice, so the event alone does not identify an entry;
      // the rewake flag tells the two apart.
      return {e("SessionStart", command), e("SessionStart", rewake, true, 3600), e("UserPromptSubmit", command),
              e("Stop", command), e("Stop", rewake, true, 3600)};
    }
    case Host::Codex: {
      const std::string command = program + " --host codex" + tail;
      // Without a wait, the stop command comes out equal to the other two and carries no time-out.
      return {e("SessionStart", command), e("UserPromptSubmit", command),
              e("Stop", program + " --host codex" + waits + tail, false, stop_timeout(1))};
    }
    case Host::Gemini: {
      const std::string command = program + " --host gemini" + tail;
      return {e("SessionStart", command), e("BeforeAgent", command),
              e("AfterAgent", program + " --host gemini" + waits + tail, false, stop_timeout(1000))};
    }
  }
  return {};
}

std::optional<OwnHook> own_hook_command(std::string_view command) {
  // Compiled once, at the first call. The groups are 1 the program, 2 its .exe, 3 the host or
  // rewake option, 4 the wait, 5 the owl; adding a group shifts the numbers used below. The raw
  // string needs its re delimiter because the pattern itself contains a parenthesis followed by a
  // quote. The program must have a slash or backslash before zol, so a bare name found through
  // PATH does not match.
  static const std::regex shape(
      R"re(^"([^"]*[\\/]zol(\.exe)?)" hook( --host codex| --host gemini| --rewake)?( --wait [0-9]+)? --owl ([A-Za-z0-9._][A-Za-z0-9._-]*)$)re");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(command.begin(), command.end(), match, shape)) return std::nullopt;
  // The str() calls copy, so the result does not depend on the caller's command text staying
  // alive.
  return OwnHook{.zol = match[1].str(), .owl = match[5].str(), .rewake = match[3].str() == " --rewake"};
}

// Accepts the same owls as the last group of the pattern in own_hook_command; keep the two alike.
bool setup_safe_owl(std::string_view owl) {
  // A leading dash would make the owl read as an option in the command.
  if (owl.empty() || owl.front() == '-') return false;
  for (char c : owl) {
    // Spelled-out ASCII ranges do not depend on the locale, and they refuse each byte of a
    // non-ASCII character.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zol::cli::hosts

namespace zol::cli::hosts::toml {
namespace {

// A small reader of TOML's shape: enough to tell a broken file from one
// whose tables can be edited line by line, not a full parser.
struct Reader {
  std::string_view text;
  std::size_t at = 0;
  std::size_t line = 1;
  std::string error;

  bool end() const { return at >= text.size(); }
  // The NUL at the end equals none of the syntax characters, so callers can compare without
  // checking for the end first.
  char peek() const { return end() ? '\0' : text[at]; }
  // Keeps the first error only, since that is nearest the cause, and returns false so that a
  // caller can fail and return in one statement.
  bool fail(std::string what) {
    if (error.empty()) error = "line " + std::to_string(line) + ": " + what;
    return false;
  }
  void blanks() {
    while (!end() && (peek() == ' ' || peek() == '\t')) ++at;
  }
  void comment() {
    if (peek() != '#') return;
    while (!end() && peek() != '\n') ++at;
  }
  bool newline() {
    // The carriage return is stepped over only when a line feed follows, so a false result has
    // consumed nothing.
    if (peek() == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    if (peek() != '\n') return false;
    ++at;
    ++line;
    return true;
  }
  // Blanks, comments and line ends, inside an array.
  void space() {
    for (;;) {
      blanks();
      comment();
      if (!newline()) return;
    }
  }
  // Call with the position on the opening quote; on success it is just past the closing one. A
  // null out checks the string without collecting it.
  bool string(std::string* out) {
    const char quote = peek();
    const bool multi = text.substr(at, 3) == std::string(3, quote);
    at += multi ? 3 : 1;
    for (;;) {
      if (end()) return fail("a string is not closed");
      const char c = text[at];
      if (multi && text.substr(at, 3) == std::string(3, quote)) {
        at += 3;
        // Up to two more quotes belong to the string.
        for (int i = 0; i < 2 && peek() == quote; ++i) ++at;
        return true;
      }
      if (!multi && c == quote) {
        ++at;
        return true;
      }
      if (c == '\n') {
        if (!multi) return fail("a string is not closed on its line");
        ++line;
      }
      // Only double-quoted strings have escapes; in single quotes a backslash is an ordinary
      // character.
      if (quote == '"' && c == '\\') {
        if (at + 1 >= text.size()) return fail("a string is not closed");
        const char e = text[at + 1];
        if (out) {
          switch (e) {
            case 'n':
              *out += '\n';
              break;
            case 't':
              *out += '\t';
              break;
            case 'r':
              *out += '\r';
              break;
            case '"':
            case '\\':
              *out += e;
              break;
            default:
              // \uXXXX and the rest: not in what zol writes.
              *out += '\\';
              *out += e;
          }
        }
        // Both bytes go at once, so an escaped quote does not close the string.
        at += 2;
        continue;
      }
      if (out) *out += c;
      ++at;
    }
  }
  bool bare_key_char(char c) const {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  // A dotted key, its parts unquoted.
  bool key(std::vector<std::string>& parts) {
    for (;;) {
      blanks();
      std::string part;
      if (peek() == '"' || peek() == '\'') {
        if (text.substr(at, 3) == "\"\"\"" || text.substr(at, 3) == "'''") return fail("a key cannot be multi-line");
        if (!string(&part)) return false;
      } else {
        const std::size_t from = at;
        while (!end() && bare_key_char(peek())) ++at;
        if (at == from) return fail("a key is missing");
        part = std::string(text.substr(from, at - from));
      }
      parts.push_back(std::move(part));
      blanks();
      if (peek() != '.') return true;
      ++at;
    }
  }
  bool value(int depth) {
    // Bounds the recursion, so that a long row of opening brackets cannot exhaust the stack.
    if (depth > 64) return fail("values nest too deeply");
    const char c = peek();
    if (c == '"' || c == '\'') return string(nullptr);
    if (c == '[') {
      ++at;
      for (;;) {
        // Space is skipped before the closing bracket is looked for, which lets an array span
        // lines, hold comments and end in a comma.
        space();
        if (peek() == ']') {
          ++at;
          return true;
        }
        if (!value(depth + 1)) return false;
        space();
        if (peek() == ',') {
          ++at;
          continue;
        }
        if (peek() == ']') {
          ++at;
          return true;
        }
        return fail("an array is not closed");
      }
    }
    if (c == '{') {
      ++at;
      blanks();
      if (peek() == '}') {
        ++at;
        return true;
      }
      // Only blanks are skipped here, not line ends, and a comma must be followed by another key,
      // so a trailing comma fails.
      for (;;) {
        std::vector<std::string> parts;
        if (!key(parts)) return false;
        if (peek() != '=') return fail("'=' is missing in an inline table");
        ++at;
        blanks();
        if (!value(depth + 1)) return false;
        blanks();
        if (peek() == ',') {
          ++at;
          continue;
        }
        if (peek() == '}') {
          ++at;
          return true;
        }
        return fail("an inline table is not closed");
      }
    }
    // Numbers, booleans and dates are accepted by their characters alone. A blank belongs to the
    // value only before a digit: 1979-05-27 07:32:00 is one value, while the blank before a
    // comment ends it.
    const std::size_t from = at;
    while (!end()) {
      const char d = peek();
      const bool ok = bare_key_char(d) || d == '.' || d == '+' || d == ':' ||
                      (d == ' ' && at > from && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9');
      if (!ok) break;
      ++at;
    }
    if (at == from) return fail("a value is missing");
    return true;
  }
  bool line_end() {
    blanks();
    comment();
    if (end() || newline()) return true;
    return fail("unexpected text after a value");
  }
};

std::string joined(const std::vector<std::string>& parts) {
  std::string name;
  for (const auto& part : parts) name += (name.empty() ? "" : ".") + part;
  return name;
}

struct Item {
  bool header = false;
  std::string name;  // the table's, or the key's with its table
  // Byte offset of the bracket or the key's first character, after any indentation.
  std::size_t begin = 0;
  bool inline_value = false;
};

// Each header and key in the file, in order; the error when it is not TOML.
std::optional<std::string> read(std::string_view text, std::vector<Item>* items) {
  Reader r{text, 0, 1, {}};
  std::string table;
  std::vector<std::string> tables_seen;
  while (!r.end()) {
    r.blanks();
    r.comment();
    if (r.newline()) continue;
    if (r.end()) break;
    const std::size_t begin = r.at;
    if (r.peek() == '[') {
      const bool array = r.text.substr(r.at, 2) == "[[";
      r.at += array ? 2 : 1;
      std::vector<std::string> parts;
      if (!r.key(parts)) return r.error;
      if (r.text.substr(r.at, array ? 2 : 1) != (array ? "]]" : "]")) {
        r.fail("a table header is not closed");
        return r.error;
      }
      r.at += array ? 2 : 1;
      table = joined(parts);
      // Headers in double brackets may repeat, each adding an element, so only single ones are
      // checked for duplicates.
      if (!array) {
        if (std::find(tables_seen.begin(), tables_seen.end(), table) != tables_seen.end()) {
          r.fail("the table [" + table + "] is defined twice");
          return r.error;
        }
        tables_seen.push_back(table);
      }
      if (items) items->push_back({true, table, begin, false});
      if (!r.line_end()) return r.error;
      continue;
    }
    std::vector<std::string> parts;
    if (!r.key(parts)) return r.error;
    if (r.peek() != '=') {
      r.fail("'=' is missing after a key");
      return r.error;
    }
    ++r.at;
    r.blanks();
    const bool inline_value = r.peek() == '{';
    if (!r.value(0)) return r.error;
    // A key carries its table's name: command under [mcp_servers.zol] becomes
    // mcp_servers.zol.command.
    if (items) items->push_back({false, (table.empty() ? "" : table + ".") + joined(parts), begin, inline_value});
    if (!r.line_end()) return r.error;
  }
  return std::nullopt;
}

// The dot in the prefix keeps a server such as mcp_servers.zolder from matching.
bool ours(std::string_view name) { return name == "mcp_servers.zol" || name.starts_with("mcp_servers.zol."); }

// The start of the line after the last line in [from, to) that holds more
// than blanks and comments.
std::size_t trim_back(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t end = to;
  while (end > from) {
    // Starts the search before the line feed that ends the current line, which would otherwise be
    // found again. For "a\n#b\n" with end 5, it finds the feed at 1, so the line starts at 2;
    // being a comment, it moves end to 2.
    std::size_t line_begin = text.rfind('\n', end >= 2 ? end - 2 : 0);
    line_begin = (line_begin == std::string_view::npos || end < 2) ? from : line_begin + 1;
    if (line_begin < from) line_begin = from;
    const std::string_view line = text.substr(line_begin, end - line_begin);
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && line[first] != '#') break;
    end = line_begin;
    if (line_begin == from) break;
  }
  return end;
}

}  // namespace

std::optional<std::string> check(std::string_view text) { return read(text, nullptr); }

ServerTables server_tables(std::string_view text) {
  ServerTables found;
  std::vector<Item> items;
  // Text that does not parse gives the same empty result as text without the server; check() tells
  // them apart.
  if (read(text, &items)) return found;
  std::vector<Item> headers;
  for (const auto& item : items) {
    if (item.header) {
      // Catches zol = {...} or zol.command = ... under [mcp_servers], and a top-level mcp_servers
      // = {...} whatever it holds.
      headers.push_back(item);
    } else if (item.name == "mcp_servers" || ours(item.name)) {
      // Unless the key sits in one of zol's own tables.
      bool in_own_table = false;
      // Items come in file order, so the last header collected is the table this key sits in; a
      // key above the first header has none.
      for (auto h = headers.rbegin(); h != headers.rend(); ++h) {
        in_own_table = ours(h->name);
        break;
      }
      if (!in_own_table) found.other_form = true;
    }
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!ours(headers[i].name)) continue;
    // Neighbouring tables of zol's join into one run, while another table between them starts a
    // new one.
    std::size_t j = i;
    while (j + 1 < headers.size() && ours(headers[j + 1].name)) ++j;
    const std::size_t to = j + 1 < headers.size() ? headers[j + 1].begin : text.size();
    found.runs.push_back({headers[i].begin, trim_back(text, headers[i].begin, to)});
    i = j;
  }
  return found;
}

ServerValues server_values(std::string_view text) {
  ServerValues values;
  for (const auto& run : server_tables(text).runs) {
    std::string table;
    std::size_t at = run.begin;
    while (at < run.end) {
      std::size_t eol = text.find('\n', at);
      // The last line may have no line feed; at then passes run.end and the loop stops.
      if (eol == std::string_view::npos || eol > run.end) eol = run.end;
      std::string_view line = text.substr(at, eol - at);
      at = eol + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (line.starts_with("[")) {
        table = std::string(line);
        continue;
      }
      // Needs exactly this spacing around the sign; lines written otherwise are passed over.
      const auto eq = line.find(" = ");
      if (eq == std::string_view::npos) continue;
      const std::string key(line.substr(0, eq));
      const std::string_view raw = line.substr(eq + 3);
      std::optional<std::string> string;
      if (raw.size() >= 2 && raw.front() == '"') {
        Reader r{raw, 0, 1, {}};
        std::string out;
        // The string must fill the rest of the line; with a comment after it, the value stays
        // unset.
        if (r.string(&out) && r.at == raw.size()) string = out;
      }
      if (table == "[mcp_servers.zol]") {
        if (key == "command") values.command = string;
        // Compares the text itself, so the same array with blanks inside counts as different.
        if (key == "args") values.args_mcp = raw == "[\"mcp\"]";
        if (key == "default_tools_approval_mode") values.approval = string;
      } else if (table == "[mcp_servers.zol.env]") {
        if (key == "ZOL_OWL") values.owl = string;
        if (key == "ZOL_HOME") values.home = string;
      }
    }
  }
  return values;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control characters;
  // they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace zol::cli::hosts::toml
