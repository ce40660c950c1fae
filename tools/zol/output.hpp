#pragma once
// How messages and agents are shown: blocks for people, JSON lines for scripts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <zol/protocol.hpp>
#include <zol/spool.hpp>

namespace zol::cli::output {

enum class Via { Live, Spool };

// One message as it is shown, whichever way it came. Views only: the
// message it was made from must outlive it.
struct Message {
  std::optional<std::int64_t> id;  // spool rows only
  std::string_view from;           // empty: no sender
  std::string_view body;
  // UNIX seconds (spool rows) or RFC 3339 text already (live, read now).
  std::variant<std::int64_t, std::string> created_at;
  Via via = Via::Spool;
};

Message from_spool(const spool::Message& message);
// A live frame carries no time: it is stamped with `now` (RFC 3339).
Message from_live(const protocol::Message& message, std::string now);

std::string_view via_text(Via via) noexcept;
// RFC 3339 UTC, e.g. 2026-12-20T12:00:00Z.
std::string created_at_text(const Message& message);

// For people: "from b · 2026-12-20T12:00:00Z · live", a line feed, then the
// body byte for byte, with a line feed added when it does not end in one.
// Callers put one blank line between blocks.
std::string message_block(const Message& message);
// A path as UTF-8 text, whatever the OS keeps it as.
std::string path_text(const std::filesystem::path& path);
// For scripts: one JSON object and a line feed; keys id (spool only), from,
// body, created_at, via. Bytes that are not UTF-8 become U+FFFD.
std::string message_json(const Message& message);

// One registry row as it is shown.
struct Agent {
  std::string_view id;
  std::string_view address;
  std::optional<std::uint32_t> pid;
  std::string_view started;
  bool alive = false;
};

// For people: "a  127.0.0.1:5000  pid 42  started 2026-12-20T12:00:00Z  alive"
// ("gone" when the process is not running, "pid -" when none was recorded),
// and a line feed.
std::string agent_line(const Agent& agent);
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
