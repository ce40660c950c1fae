#pragma once
// Delivery for a sender that sends a message again until it is told it was
// kept (the relay, which the cluster hands a message again after its death).

#include <expected>
#include <string_view>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>

namespace zol::post {

// deliver, but the frame goes out only after the inbox's greeting, together
// with its message id in one write, so that a sender killed at any moment
// never leaves the inbox the frame without its id, which the inbox would
// store as a one-way sender's and a retry would then store a second time.
// A peer that does not greet within GREETING_WAIT (one that speaks the
// one-way frame only, or an inbox that greets late) gets nothing, and the
// message is queued under its id.
[[nodiscard]] std::expected<Delivery, Error> deliver_for_retry(std::string_view recipient, Outgoing message);

}  // namespace zol::post
