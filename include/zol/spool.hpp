#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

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

}  // namespace zol::spool
