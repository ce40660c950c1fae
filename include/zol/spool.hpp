#pragma once
// The owl's spool: messages queued in {perch}/spool.db for an owl that was
// not listening, and the owl's side that drains them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/stop.hpp>

namespace zol::spool {

// A failure in the spool itself (not the refusal of an argument) says what
// the call was doing first: "lease messages for OWL: …/spool.db: database
// is locked". Calls that only look (pending_messages, count_waiting,
// dead_letters, has_waiting_messages) leave the spool of an older version
// as it was; the others bring it up to date first, as they write there
// anyway.

// Queues one message in the spool of the owl's perch, creating the perch
// when needed. Refuses, touching nothing, an id whose perch would not be a
// plain directory inside the owlery, and a message id that
// check_message_id refuses. The message is kept under its message id (one
// made for it when it has none); one whose id the spool knows already,
// waiting or read within RECEIPT_RETENTION (receipts.hpp), adds nothing and
// is reported stored all the same: a retry never makes a duplicate. Throws
// zol::Stop when there is no home or the clock reads before 1970.
[[nodiscard]] std::expected<void, Error> enqueue(std::string_view owl_id, Outgoing message);
[[nodiscard]] inline std::expected<void, Error> enqueue(std::string_view owl_id, std::string_view sender,
                                                        std::string_view body) {
  return enqueue(owl_id, Outgoing{sender, body});
}

// One queued message, given back byte for byte, with its id, time and
// lease.
using Message = zol::Message;

// The rows not yet delivered nor deferred, oldest (lowest id) first. A row
// whose ttl_seconds is above 0 and has run out (created_at + ttl_seconds at
// or before now) is left out, and left in place. The perch's .has-messages
// marker is removed before the rows are read, so that a message committed
// after the read leaves a new one: no wake-up is lost. An owl without a
// perch or a spool has no messages, and nothing is created for it. Ids that
// enqueue refuses are refused. Throws zol::Stop as enqueue does.
[[nodiscard]] std::expected<std::vector<Message>, Error> pending_messages(std::string_view owl_id);
// Done with these rows: they leave the spool, as ack_messages does, in one
// transaction; ids without a row are passed over. With pending_messages:
// at-least-once delivery. Throws zol::Stop as pending_messages does.
[[nodiscard]] std::expected<void, Error> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids);
// A lease and its acknowledgement in one BEGIN IMMEDIATE transaction: the
// messages a lease would hand out, which then leave the spool. Each message
// is taken once, by one caller. Throws zol::Stop as pending_messages does.
[[nodiscard]] std::expected<std::vector<Message>, Error> take_messages(std::string_view owl_id);

// --- at least once: leases and acknowledgements ---------------------------

// A message is leased this many times without an acknowledgement or a
// release before it becomes a dead letter: kept, listed, returnable, never
// handed out again.
inline constexpr std::uint32_t MAX_RECEIPTS = 5;
// At most this many bytes of senders and bodies go out in one lease (a
// message larger than that alone still goes out, on its own).
inline constexpr std::size_t LEASE_MAX_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t LEASE_MAX_COUNT = 1000;

// Who reads a message, as its lease and its receipt name it: the command's
// listen and inbox, the MCP server, a host's hook, the relay that passed it
// on to the owl's machine, or another program.
enum class ReaderKind { Other, Listen, Inbox, Mcp, Hook, Relay };
// Its name in lower case ("other", "listen", ...), as the spool stores it.
std::string_view reader_kind_name(ReaderKind kind);

// The oldest pending messages (as pending_messages selects them, minus those
// under an unexpired lease and dead letters), at most max_count of them and
// at most max_bytes, each leased for `lease` from now: no other lease and no
// take sees it until the lease runs out or is released. Each comes with its
// Message::lease. A lease counts a receipt unless it is released or
// acknowledged: receipts count hand-overs that ended otherwise (a lease that
// ran out, a reader that died). The lease that would pass MAX_RECEIPTS makes
// it a dead letter instead. Removes the .has-messages marker first, as the
// drains do, and leaves it when messages may still wait past max_count or
// max_bytes. The lease names its reader, whose kind the message's receipt
// keeps once it is acknowledged.
// Creates nothing for an owl without a perch or spool. Throws zol::Stop as
// pending_messages does.
[[nodiscard]] std::expected<std::vector<Message>, Error> lease_messages(std::string_view owl_id,
                                                                        std::chrono::seconds lease,
                                                                        std::size_t max_count = LEASE_MAX_COUNT,
                                                                        std::size_t max_bytes = LEASE_MAX_BYTES,
                                                                        ReaderKind reader = ReaderKind::Other);
// Done: these messages leave the spool (deleted, and their space given back
// over time), whoever holds them now, and each that has a message id leaves
// a receipt (see receipts.hpp). Every call that acknowledges (the takes, the
// marks and the acknowledgements of leases too) does the same. Ids without a
// row are passed over. One transaction. ack_leases is the form for a reader that is not alone.
[[nodiscard]] std::expected<void, Error> ack_messages(std::string_view owl_id, std::span<const std::int64_t> ids);
// Their lease ends now, whoever holds it, and gives back the receipt it
// counted: they keep their id, order, created_at and the receipts they had
// before it, and are handed out again by the next lease or take. Ids
// without a lease are passed over.
[[nodiscard]] std::expected<void, Error> release_messages(std::string_view owl_id, std::span<const std::int64_t> ids);

// A lease named as its reader got it: the message's id and the lease's
// serial N, which each lease of that message raises and nothing lowers.
// A plain message id is a name too, with serial 0.
struct LeaseName {
  std::int64_t id = 0;
  std::int64_t serial = 0;
  friend bool operator==(const LeaseName&, const LeaseName&) = default;
};
// "ID:N", as Message::lease holds it.
std::string lease_text(LeaseName lease);
// "ID:N" with ID and N whole numbers from 1, or a plain "ID"; none for any
// other text.
std::optional<LeaseName> parse_lease(std::string_view text);

// A lease given to ack_leases or release_leases that is no longer its
// reader's, left as it is.
struct StaleLease {
  enum class Why {
    HeldByAnother,  // another reader holds the message now
    LeasedSince,    // the message was leased again since (that lease ended too)
    Gone,           // no such message waits: acknowledged, taken, or never queued
    HeldNow,        // a plain id, for a message that a reader holds now
  };
  std::string lease;  // the text as given
  Why why = Why::Gone;
  friend bool operator==(const StaleLease&, const StaleLease&) = default;
};
// Done, for the messages of these leases (each text a Message::lease, or a
// plain id for a message that nobody holds now), in one transaction: the
// messages leave the spool. A lease is its reader's while no other lease
// of the message came since, so one that ran out may still be acknowledged
// until another reader leases the message. Those that are no longer their
// reader's come back, left as they are, and the rest is applied all the
// same. A plain id without a message is passed over. A text that names no
// lease is refused, and nothing is applied. Readers that know no serials
// (older versions) lease without raising one: a reader whose lease ran out
// cannot tell such a lease from its own.
[[nodiscard]] std::expected<std::vector<StaleLease>, Error> ack_leases(std::string_view owl_id,
                                                                       std::span<const std::string> leases);
// release_messages for the messages of these leases, under the same rules
// as ack_leases: a reader gives back only what it still holds. Releasing a
// lease that ran out, and that nobody took since, does nothing: the
// message waits already, and that lease counted.
[[nodiscard]] std::expected<std::vector<StaleLease>, Error> release_leases(std::string_view owl_id,
                                                                           std::span<const std::string> leases);

struct DeadLetter {
  Message message;
  std::uint32_t receipts = 0;
  friend bool operator==(const DeadLetter&, const DeadLetter&) = default;
};
// Stores a message as a dead letter straight away, as enqueue stores it
// otherwise (same checks, a known id adds nothing): for one that could not
// be handed over however often it was tried elsewhere (the relay's cluster).
// Leaves no marker.
[[nodiscard]] std::expected<void, Error> keep_dead(std::string_view owl_id, Outgoing message);
// The dead letters, oldest first.
[[nodiscard]] std::expected<std::vector<DeadLetter>, Error> dead_letters(std::string_view owl_id);
// Returns dead letters to the spool as pending, with their receipts reset.
[[nodiscard]] std::expected<void, Error> revive_messages(std::string_view owl_id, std::span<const std::int64_t> ids);
// How many messages wait (pending, not leased, not dead); 0 for an owl
// without a perch or spool; creates nothing.
[[nodiscard]] std::expected<std::size_t, Error> count_waiting(std::string_view owl_id);

// Whether the owl's perch has the marker that a sender leaves after queueing
// (a hint to drain, not a count); creates nothing. An id that enqueue
// refuses, or a marker that cannot be looked at, is false. Throws zol::Stop
// when no home can be found.
bool has_waiting_messages(std::string_view owl_id);

}  // namespace zol::spool
