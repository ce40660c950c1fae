#pragma once
// The sender's own log of what it sent: a small SQLite file in the
// sender's perch, so that `zol sent` can list recent messages with their
// receipts. Best effort: a send never fails because it could not be noted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/post.hpp>

namespace zol::cli::sent_log {

// How many rows the log keeps, at most; rows older than
// spool::RECEIPT_RETENTION go too, since their receipts are gone.
inline constexpr std::size_t KEEP = 1000;

struct Entry {
  std::string message_id;
  std::string recipient;
  std::int64_t at_ms = 0;  // UNIX milliseconds, when it was sent
  std::string delivery;    // "acknowledged", "live" or "queued"
};

// Notes a message `sender` handed over, in the sender's perch (made when
// it has none). Nothing for an empty sender, nor for one whose id no perch
// may hold; a failure goes to standard error as a warning ("zol: warning:
// ..."), never further.
void record(std::string_view sender, std::string_view message_id, std::string_view recipient,
            post::Delivery how) noexcept;

// The same, returning what went wrong instead of saying it.
[[nodiscard]] std::expected<void, Error> try_record(std::string_view sender, std::string_view message_id,
                                                    std::string_view recipient, post::Delivery how);

// The newest `limit` entries of `sender`'s log, newest first; none when the
// sender has no perch or no log. Creates nothing.
[[nodiscard]] std::expected<std::vector<Entry>, Error> recent(std::string_view sender, std::size_t limit);

// "acknowledged", "live" or "queued", as --json names them.
std::string_view delivery_name(post::Delivery how);

}  // namespace zol::cli::sent_log
