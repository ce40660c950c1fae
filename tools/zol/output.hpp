#pragma once
// How messages and agents are shown: blocks for people, JSON lines for scripts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/message.hpp>

#include "json_out.hpp"

namespace zol::cli::output {

// Dead: a dead letter, listed by `zol inbox --dead`.
enum class Via { Live, Spool, Dead };

// One message as it is shown, whichever way it came: the library's message,
// viewed (it must outlive the view), and how it came.
struct Message {
  const zol::Message& message;
  // None: the MCP server's answer, which does not say.
  std::optional<Via> via = Via::Spool;
  // Only a lease kept for the reader (zol inbox --lease) is the reader's to
  // finish, and shown.
  bool lease = false;
  // A dead letter's leases.
  std::optional<std::uint32_t> receipts{};
};

std::string_view via_text(Via via) noexcept;
// RFC 3339 UTC, e.g. 2026-12-20T12:00:00Z.
std::string created_at_text(const Message& message);

// Text for a person's terminal: every control character (C0, DEL, and C1
// as UTF-8 or as a lone byte) as an escape, \x1b or \u009b, so that nobody's
// message can write to the clipboard, clear the screen or forge a line.
// With `keep_lines`, line feed, tab, and a carriage return just before a
// line feed stay as they are. Every other byte, UTF-8 or not, stands.
std::string escape_controls(std::string_view text, bool keep_lines);

// Text for the block that an agent host puts in front of its model, whose
// own lines start with "[zol": escape_controls, and also every other
// character that a terminal or a model may take for a line break, a
// carriage return (before a line feed too), U+2028 and U+2029, as \x0d,
// \u2028, \u2029. With `lines` (a body), line feeds and tabs stay, and each
// line that starts with "[zol" (in any case) after blanks, ASCII or Unicode,
// visible or not, gets a backslash in front, so that no body line reads as
// one of the block's own.
std::string block_text(std::string_view text, bool lines);

// For people: "from b · 2026-12-20T12:00:00Z · live", a line feed, then the
// body, with a line feed added when it does not end in one; control
// characters escaped (escape_controls: the sender's all, the body's but its
// lines and tabs). Callers put one blank line between blocks.
std::string message_block(const Message& message);
// message_block's header line, line feed included. A dead letter's header
// adds its id and how many leases it had: "· id 7 · leased 5 times".
std::string message_header(const Message& message);
// The next piece of a body to escape and write, about `size` bytes (more
// when needed to end after a whole character and line end), so that a large
// body goes out without a copy of it whole.
std::string_view next_body_piece(std::string_view rest, std::size_t size);
// A path as UTF-8 text, whatever the OS keeps it as.
std::string path_text(const std::filesystem::path& path);
// One JSON object, as it is made (a large body is never held as JSON): keys
// id (a stored message's), message_id (when its sender gave one), from,
// body, created_at, via when known, lease when shown, and receipts for a
// dead letter. Bytes that are not UTF-8 become
// U+FFFD. The command's lines and the MCP server's answer alike.
void put_message_json(json_out::Sink& out, const Message& message);
// For scripts: put_message_json's object and a line feed.
std::string message_json(const Message& message);

// One registry row as it is shown.
struct Agent {
  std::string_view id;
  std::string_view address;
  std::optional<std::uint32_t> pid;
  std::string_view started;
  bool alive = false;
  // Where the owl lives when this home's relay stands in for it.
  std::optional<std::string> machine{};
};

// For people: "a  127.0.0.1:5000  pid 42  started 2026-12-20T12:00:00Z  alive"
// ("gone" when the process is not running, "pid -" when none was recorded),
// and a line feed; control characters escaped.
std::string agent_line(const Agent& agent);
// For people: a header (OWL, ADDRESS, PID, STARTED, PROCESS) and one line a
// row, each column as wide as its widest cell; control characters escaped.
std::string agent_table(std::span<const Agent> agents);
// For people: rows of cells, the first a header, each column as wide as its
// widest cell and two blanks apart; the cells as given.
std::string table(const std::vector<std::vector<std::string>>& rows);
// An owl with messages waiting in its spool.
struct Waiting {
  std::string id;
  std::size_t count = 0;
};
// For people: a header (OWL, WAITING) and one line an owl, aligned.
std::string waiting_table(std::span<const Waiting> owls);
// For scripts: {"id","waiting"} and a line feed.
std::string waiting_json(const Waiting& owl);

// For scripts: {"id","address","pid" (null when none),"started","alive"}
// and a line feed.
std::string agent_json(const Agent& agent);

// Any JSON value as one line, invalid UTF-8 replaced; for the other
// commands' --json.
template <class Json>
std::string json_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zol::cli::output
