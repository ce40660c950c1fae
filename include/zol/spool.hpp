#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::spool {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Queues one message in the spool of the owl's perch, creating the perch
// when needed. Refuses, touching nothing, an id whose perch would not be a
// plain directory inside the owlery.
std::expected<void, db::DbError> enqueue(std::string_view owl_id, std::string_view sender, std::string_view body);
std::expected<void, db::DbError> insert_message(const std::filesystem::path& perch, std::string_view sender,
                                                std::string_view body);
// Throws zol::Stop when the clock reads before 1970.
std::uint64_t unix_now_secs();
void touch_has_messages(const std::filesystem::path& perch);

enum class Delivery { Live, Queued };

// Delivers live to the owl's registered address when it answers and takes
// the frame (a write that stalls for CONNECT_TIMEOUT gives up), else queues
// in its spool; cleans a registration whose address refused and whose
// process is gone, unless it changed meanwhile. The error: the message could
// be neither delivered nor queued, and is lost. Live means the OS took the
// whole frame; the peer acknowledges nothing.
std::expected<Delivery, db::DbError> deliver(std::string_view recipient, std::string_view sender,
                                             std::string_view body);
// deliver, reporting nothing.
void send(std::string_view recipient, std::string_view sender, std::string_view body);
bool is_process_alive(std::uint32_t pid);

// The owl's side of its spool. A message is one row, given back byte for
// byte.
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
// enqueue refuses are refused.
std::expected<std::vector<Message>, db::DbError> pending_messages(std::string_view owl_id);
// Marks these rows delivered, in one transaction; ids without a row are
// passed over. With pending_messages: at-least-once delivery.
std::expected<void, db::DbError> mark_delivered(std::string_view owl_id, std::span<const std::int64_t> ids);
// pending_messages and mark_delivered in one BEGIN IMMEDIATE transaction:
// each message is taken once, by one caller.
std::expected<std::vector<Message>, db::DbError> take_messages(std::string_view owl_id);

}  // namespace zol::spool
