#pragma once
// What became of a message a sender queued, asked by its message id: still
// waiting, in a reader's hands, read, or dead. A read message's receipt is
// kept for RECEIPT_RETENTION after it left the spool; until then the same
// id is stored once, whoever sends it again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/spool.hpp>

namespace zol::spool {

inline constexpr std::chrono::milliseconds RECEIPT_RETENTION = std::chrono::days(7);

enum class ReceiptState {
  Unknown,  // never stored here, or read longer ago than the retention
  Queued,   // waits in the spool for a reader
  Leased,   // under a reader's lease that has not run out
  Read,     // acknowledged: it left the spool
  Dead,     // a dead letter
};

struct Receipt {
  std::string message_id;
  ReceiptState state = ReceiptState::Unknown;
  // The reader kind's name (reader_kind_name) of the lease that holds it or
  // that it was read under; empty for a message taken without a lease, or
  // by a reader that names none.
  std::string reader{};
  // UNIX milliseconds: Read, when it was acknowledged (0 when a reader that
  // keeps no receipts took it); Leased, when the lease runs out; Queued and
  // Dead, when it was stored; Unknown, 0.
  std::int64_t at_ms = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// "queued", "leased", "read", "dead" or "unknown": how the command and the
// MCP server name a state.
std::string_view receipt_state_name(ReceiptState state) noexcept;

// One receipt for each id, in the order given. An owl without a perch or a
// spool knows none. Only looks: creates nothing and leaves a spool of an
// older version as it was. Refuses an owl id that enqueue refuses; throws
// zol::Stop as pending_messages does.
[[nodiscard]] std::expected<std::vector<Receipt>, Error> receipts(std::string_view owl_id,
                                                                  std::span<const std::string> message_ids);

}  // namespace zol::spool
