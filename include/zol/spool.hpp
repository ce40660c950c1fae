#pragma once
// The owl's spool: messages queued in {perch}/spool.db for an owl that was
// not listening, and the owl's side that drains them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::spool {

// Queues one message in the spool of the owl's perch, creating the perch
// when needed. Refuses, touching nothing, an id whose perch would not be a
// plain directory inside the owlery. Throws zol::Stop when there is no home
// or the clock reads before 1970.
std::expected<void, Error> enqueue(std::string_view owl_id, std::string_view sender, std::string_view body);

// One queued message, given back byte for byte.
struct Message {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // UNIX seconds

  friend bool operator==(const Message&, const Message&) = default;
};

// The rows not yet delivered nor deferred, oldest (lowest id) first. A row
// whose ttl_seconds is above 0 and has run out (created_at + ttl_seconds at
// or before now) is left out, and left in place. The perch's .has-messages
// marker is removed before the rows are read, so that a message committed
// after the read leaves a new one: no wake-up is lost. An owl without a
// perch or a spool has no messages, and nothing is created for it. Ids that
// enqueue refuses are refused. Throws zol::Stop as enqueue does.
std::expected<std::vector<Message>, Error> pending_messages(std::string_view owl_id);
// Marks these rows delivered, in one transaction; ids without a row are
// passed over. With pending_messages: at-least-once delivery. Throws
// zol::Stop as pending_messages does.
std::expected<void, Error> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids);
// pending_messages and mark_delivered in one BEGIN IMMEDIATE transaction:
// each message is taken once, by one caller. Throws zol::Stop as
// pending_messages does.
std::expected<std::vector<Message>, Error> take_messages(std::string_view owl_id);

// Whether the owl's perch has the marker that a sender leaves after queueing
// (a hint to drain, not a count); creates nothing. An id that enqueue
// refuses, or a marker that cannot be looked at, is false. Throws zol::Stop
// when no home can be found.
bool has_waiting_messages(std::string_view owl_id);

}  // namespace zol::spool
