#pragma once
// Sending a message to an owl: live to its inbox when it listens, else into
// its spool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/stop.hpp>

namespace zol::post {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};
// How long a sender that the owl's inbox greeted waits for the answer after
// its frame. The inbox answers, or resets the connection, within half of
// it, so that a spool slow to take the frame (another program's lock, a
// disk slow to sync) costs a message nothing while the sender still waits.
inline constexpr std::chrono::seconds ANSWER_TIMEOUT{6};

// How long a sender waits after its frame for the inbox's greeting before
// it ends its side without naming the message's id. zol's inbox greets as
// it accepts, so its greeting is there almost at once; a peer that speaks
// only the one-way frame never greets, and one of those that reads to the
// end of the connection waits this long for it.
inline constexpr std::chrono::milliseconds GREETING_WAIT{500};

enum class Delivery {
  // Live, and the owl's inbox has made it durable in the owl's spool.
  Acknowledged,
  // Live: a peer that speaks only the one-way frame (it never greets) took
  // the whole frame and closed, and the registered process still runs.
  // Whether the owl keeps it is the peer's affair. Never from zol's own
  // inbox, whose silence or end without the acknowledgement queues the
  // message.
  Live,
  // In the owl's spool, for its next drain.
  Queued,
};

// Delivers live to the owl's registered address when the socket listening
// there belongs to the registered process and takes the frame (a write that
// stalls for CONNECT_TIMEOUT gives up, and so does one still going after
// CONNECT_TIMEOUT plus 1 s per MiB of frame); to an inbox that greeted it
// within GREETING_WAIT, it then names the message id; then shuts its side
// and waits up to CONNECT_TIMEOUT for the answer (ANSWER_TIMEOUT once the
// inbox greeted it). The message id is the caller's (Outgoing::message_id,
// refused unless check_message_id takes it), or one made here; the live
// try and the queueing after it use the same, so that a message is stored
// once. Acknowledged only for the acknowledgement; Live only for an end from a peer that never greeted,
// while the registered process still runs (where the OS ends a killed
// process's connections in order, those its inbox had not greeted end so
// too). A refused connect, another owner, an address that is not loopback,
// a reset, an end after the greeting, or no answer in time: it queues in
// the spool instead (under the same id: a message the inbox stored after
// all is not stored again; only one whose inbox greeted too late to hear
// the id can be there twice), and cleans a registration whose process is gone, unless it
// changed meanwhile. The error: the message could be neither delivered nor
// queued (a spool held busy for longer than the busy budget, say), and is
// lost. Throws zol::Stop as spool::enqueue does.
[[nodiscard]] std::expected<Delivery, Error> deliver(std::string_view recipient, Outgoing message);
[[nodiscard]] inline std::expected<Delivery, Error> deliver(std::string_view recipient, std::string_view sender,
                                                            std::string_view body) {
  return deliver(recipient, Outgoing{sender, body});
}
// deliver, reporting nothing.
void send(std::string_view recipient, Outgoing message);
inline void send(std::string_view recipient, std::string_view sender, std::string_view body) {
  send(recipient, Outgoing{sender, body});
}
// True while a process with this id exists (one that will not let itself be
// asked counts as alive); id 0 never is.
bool is_process_alive(std::uint32_t pid);

}  // namespace zol::post
