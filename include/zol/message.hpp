#pragma once
// A message, as the library hands it to a reader and takes it from a
// sender: one type for a frame read off the wire, a row of the spool and
// what the command, the MCP server and the hook show.

#include <cstdint>
#include <string>
#include <string_view>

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

  friend bool operator==(const Message&, const Message&) = default;
};

// What a sender hands over: viewed, not owned, so that a large body is
// never copied on its way to the socket or the spool.
struct Outgoing {
  std::string_view from_id;
  std::string_view body;
};

}  // namespace zol
