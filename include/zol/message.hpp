#pragma once
// A message, as the library hands it to a reader and takes it from a
// sender: one type for a frame read off the wire, a row of the spool and
// what the command, the MCP server and the hook show.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <zol/error.hpp>

namespace zol {

struct Message {
  // Its row in the owl's spool; 0 for a frame not stored (yet).
  std::int64_t id = 0;
  // The sender's owl id; empty when the sender named none.
  std::string from_id;
  std::string body;
  // When it was stored, in UNIX seconds; 0 for a frame not stored.
  std::int64_t created_at = 0;
  // The lease its reader holds it under, "ID:N" (see spool::lease_text);
  // empty for a message handed out without one (a drain's, a dead letter).
  std::string lease{};
  // The id its sender gave it, the same on every path and every retry;
  // empty for a message stored by a sender that gives none.
  std::string message_id{};

  friend bool operator==(const Message&, const Message&) = default;
};

// What a sender hands over: viewed, not owned, so that a large body is
// never copied on its way to the socket or the spool.
struct Outgoing {
  std::string_view from_id;
  std::string_view body;
  // Empty: the spool makes one (new_message_id). A message whose id the
  // spool knows already is stored once.
  std::string_view message_id{};
};

// The longest message id a caller may give.
inline constexpr std::size_t MAX_MESSAGE_ID = 128;

// A fresh message id: a random UUID (version 4), 36 characters in lower
// case.
std::string new_message_id();
// A message id is 1 to MAX_MESSAGE_ID printable ASCII characters (blank to
// tilde); any other is refused.
[[nodiscard]] std::expected<void, Error> check_message_id(std::string_view message_id);

}  // namespace zol
