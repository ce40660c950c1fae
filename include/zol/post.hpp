#pragma once
// Sending a message to an owl: live to its inbox when it listens, else into
// its spool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::post {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

enum class Delivery {
  // Live, and the owl's inbox has made it durable in the owl's spool.
  Acknowledged,
  // Live: the peer took the whole frame and closed without acknowledging
  // it (one that speaks only the one-way frame), or gave no answer within
  // CONNECT_TIMEOUT. Whether the owl keeps it is the peer's affair.
  Live,
  // In the owl's spool, for its next drain.
  Queued,
};

// Delivers live to the owl's registered address when the socket listening
// there belongs to the registered process and takes the frame (a write that
// stalls for CONNECT_TIMEOUT gives up, and so does one still going after
// CONNECT_TIMEOUT plus 1 s per MiB of frame); then shuts its side and waits
// up to CONNECT_TIMEOUT for the acknowledgement. A refused connect, another
// owner, an address that is not loopback, or a reset before the answer: it
// queues in the spool instead, and cleans a registration whose process is
// gone, unless it changed meanwhile. The error: the message could be
// neither delivered nor queued, and is lost. Throws zol::Stop as
// spool::enqueue does.
std::expected<Delivery, Error> deliver(std::string_view recipient, std::string_view sender, std::string_view body);
// deliver, reporting nothing.
void send(std::string_view recipient, std::string_view sender, std::string_view body);
// True while a process with this id exists (one that will not let itself be
// asked counts as alive); id 0 never is.
bool is_process_alive(std::uint32_t pid);

}  // namespace zol::post
