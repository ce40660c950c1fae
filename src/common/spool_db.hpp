#pragma once
// The spool's database itself, for the library and its tests: its layout,
// the migration from older ones, and the writes behind enqueue. A connection
// is a private type, so none of this is installed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/protocol.hpp>
#include <zol/receipts.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"

namespace zol::spool {

// The layout this library makes and knows, as PRAGMA user_version holds it.
// 0 is every layout from before it was counted: the messages table,
// perhaps without delivered and deferred, perhaps a leases table without
// holder and serial, and rows that older readers marked delivered = 1.
// 1 has both tables with every column; 2 adds message_ids and receipts, and
// leases.reader.
inline constexpr std::int64_t SPOOL_VERSION = 2;

// What a reader does to the spool it opens. One that writes brings an
// older layout up to date, since it writes there anyway; one that only
// looks leaves the file as it was, and reads it through the same
// statements all the same.
enum class Access { Look, Write };

// {perch}/spool.db with its tables, made or brought up to date, creating
// the perch when needed.
std::expected<db::Connection, Error> open_spool(const std::filesystem::path& perch);
// The spool's connection, ready for `access`; none when the perch holds no
// spool.db (or one without the messages table), and then nothing was made.
std::expected<std::optional<db::Connection>, Error> open_existing_spool(const std::filesystem::path& perch,
                                                                        Access access = Access::Look);

// From this size on, a body's pages go to the WAL (or come from the file) a
// few at a time instead of waiting in SQLite's page cache (2 MiB by default)
// beside the body: db::SmallCache while it is written or read.
inline constexpr std::size_t LARGE_BODY = std::size_t{256} << 10;

// One row into the perch's spool with its message id (made when the message
// has none), then the .has-messages marker; a message id the spool knows
// already (waiting, or read within the receipts' retention) adds nothing and
// is stored all the same. A held file (Windows) sends the whole unit back to
// the open, within the busy budget. A dead one is stored as a dead letter,
// without the marker: nothing waits to be read.
enum class Arrival { Waiting, Dead };
std::expected<void, Error> insert_message(const std::filesystem::path& perch, Outgoing message,
                                          Arrival arrival = Arrival::Waiting);
void touch_has_messages(const std::filesystem::path& perch);

// Throws zol::Stop when the clock reads before 1970.
std::uint64_t unix_now_secs();
std::int64_t unix_now_ms();

// Frames an inbox took, into its open spool in one transaction: the first
// `leased` of them leased to it (process `holder`) until `until_ms` (one
// receipt each) under their first lease, lease_text({id, 1}), the rest
// pending. Each message gets its id, created_at and (when leased) lease, as
// a reader of the spool would see it. Touches no marker. A message with a
// message id the spool knows already (as insert_message) is not stored
// again: it comes back with id 0 and no lease, for its reader to pass over.
// One without a message id is stored without one. An id that
// check_message_id refuses refuses the whole batch.
std::expected<void, Error> insert_received(db::Connection& conn, std::span<Message> messages, std::size_t leased,
                                           std::int64_t until_ms, std::uint32_t holder,
                                           ReaderKind reader = ReaderKind::Other);

// lease_messages, with each lease recorded as held by the process `holder`
// (an inbox's); 0 is a time lease, as lease_messages takes.
std::expected<std::vector<Message>, Error> lease_held(std::string_view owl_id, std::chrono::seconds lease,
                                                      std::size_t max_count, std::size_t max_bytes,
                                                      std::uint32_t holder, ReaderKind reader = ReaderKind::Other);
// How long a receipt is kept after its message was read: RECEIPT_RETENTION,
// unless a test set another (a negative one restores it). Older receipts
// count as none, and leave the spool with the next acknowledgement.
std::chrono::milliseconds receipt_retention() noexcept;
void set_receipt_retention(std::chrono::milliseconds retention) noexcept;
// The time (UNIX ms) from which on receipts are kept now.
std::int64_t oldest_kept_receipt_ms();
// Whether the spool knows this message id: its row is there (or was
// consumed by a reader that keeps no receipts), or it was read within the
// retention.
std::expected<bool, Error> knows_message_id(db::Connection& conn, std::string_view message_id);

// Ends now the leases whose holder process is no longer alive, their
// receipts kept, and writes the marker when any ended; time leases
// (holder 0) and those of living processes, this one among them, stay.
// How many ended. Creates nothing.
std::expected<std::size_t, Error> give_back_orphaned_leases(std::string_view owl_id);

}  // namespace zol::spool
