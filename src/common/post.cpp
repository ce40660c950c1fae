// Owl post delivery: live over TCP when the owl answers, else its spool.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/owl_id.hpp"
#include "common/post_retry.hpp"
#include "common/protocol_stream.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"

namespace zol::post {
namespace {

// How long the whole live write may take: CONNECT_TIMEOUT, plus a second
// for every MiB of the frame. A peer that reads a few bytes now and then
// never stalls the write, and would otherwise hold the sender for as long as
// it likes.
std::chrono::milliseconds live_write_limit(Outgoing message) {
  // At most: the length, the reply-to line, the body and its line feed.
  const double frame_bytes =
      4.0 + 13.0 + static_cast<double>(message.from_id.size()) + 1.0 + static_cast<double>(message.body.size()) + 1.0;
  constexpr double kMiB = 1024.0 * 1024.0;
  return std::chrono::milliseconds(CONNECT_TIMEOUT) +
         std::chrono::milliseconds(static_cast<std::int64_t>(frame_bytes * 1000.0 / kMiB) + 1);
}

// One byte of the answer, waiting until `deadline`: none for an end, the
// error for a reset or the time running out.
std::expected<std::optional<char>, std::error_code> read_answer_byte(platform::TcpStream& stream,
                                                                     std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  stream.set_read_timeout(std::max(left, std::chrono::milliseconds(0)));
  std::array<char, 1> byte{};
  const auto got = stream.read_some(byte);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::optional<char>();
  return std::optional(byte[0]);
}

// What the peer answered after the whole frame: none means "not kept", and
// the message is queued. Our inbox greets each connection it accepts (so
// its greeting is usually there by the end of the frame) and acknowledges
// what it stored: to it, this side writes the message id record, shuts,
// and only ACK within ANSWER_TIMEOUT means kept; an end (an inbox that
// died, on an OS that ends a dead process's connections in order), a
// reset or silence does not. A peer that never greets speaks only the
// one-way frame: it gets nothing more, this side shuts after
// GREETING_WAIT at most, and its end means it took the frame. Silence
// from it tells nothing, and is queued too.
std::optional<Delivery> answer(platform::TcpStream& stream, std::string_view message_id) {
  const auto written = std::chrono::steady_clock::now();
  auto first = read_answer_byte(stream, written + GREETING_WAIT);
  bool greeted = false;
  if (first && *first == protocol::GREETING) {
    // Its own time: the frame may have taken most of the write's.
    stream.set_write_deadline(std::chrono::steady_clock::now() + CONNECT_TIMEOUT);
    if (!protocol::write_message_id(stream, message_id)) return std::nullopt;
    greeted = true;
  } else if (first) {
    // An end, or a one-way peer's own byte: it took the frame.
    return Delivery::Live;
  } else if (first.error() != std::errc::timed_out) {
    return std::nullopt;
  }
  if (!stream.shutdown_write()) return std::nullopt;
  const auto shut = std::chrono::steady_clock::now();
  auto deadline = shut + (greeted ? ANSWER_TIMEOUT : CONNECT_TIMEOUT);
  for (;;) {
    const auto got = read_answer_byte(stream, deadline);
    if (!got) return std::nullopt;
    if (!*got) return greeted ? std::nullopt : std::optional(Delivery::Live);
    if (**got == protocol::ACK) return Delivery::Acknowledged;
    // Our inbox says nothing else: from a peer that greeted, another byte
    // is no answer; from one that did not, it is a one-way peer's own.
    if (greeted || **got != protocol::GREETING) return greeted ? std::nullopt : std::optional(Delivery::Live);
    // Greeted only after this side shut: a late inbox, which stores the
    // frame without its id.
    greeted = true;
    deadline = shut + ANSWER_TIMEOUT;
  }
}

// For a sender that sends again what it was not told was kept: the frame
// goes out only to an inbox that greeted, with its id in the same write, so
// that the sender's death at any moment leaves the inbox nothing, a cut
// frame (dropped), or the frame with its id (stored once): never the frame
// alone, which the inbox takes for a one-way sender's and stores without an
// id. A peer that does not greet within GREETING_WAIT gets nothing.
std::optional<Delivery> greeted_first(platform::TcpStream& stream, const Outgoing& message) {
  auto first = read_answer_byte(stream, std::chrono::steady_clock::now() + GREETING_WAIT);
  if (!first || !*first || **first != protocol::GREETING) return std::nullopt;
  stream.set_write_deadline(std::chrono::steady_clock::now() + live_write_limit(message));
  if (!protocol::write_message_with_id(stream, message.from_id, message.body, message.message_id)) return std::nullopt;
  if (!stream.shutdown_write()) return std::nullopt;
  const auto got = read_answer_byte(stream, std::chrono::steady_clock::now() + ANSWER_TIMEOUT);
  if (got && *got && **got == protocol::ACK) return Delivery::Acknowledged;
  return std::nullopt;
}

enum class Order { FrameFirst, GreetingFirst };

std::expected<Delivery, Error> deliver_in(Order order, std::string_view recipient, Outgoing message) {
  if (auto sender_ok = check_sender_id(message.from_id); !sender_ok)
    return std::unexpected(std::move(sender_ok.error()));
  // One id for the live try and the queueing after it, so that a message
  // the inbox stored after all is stored once.
  std::string made_id;
  if (message.message_id.empty()) {
    made_id = new_message_id();
    message.message_id = made_id;
  } else if (auto id_ok = check_message_id(message.message_id); !id_ok) {
    return std::unexpected(std::move(id_ok.error()));
  }
  const std::filesystem::path owlery = home::owlery_dir();
  // Address and pid from one read: the clean-up below must judge the very
  // registration whose address failed. A message whose frame would read
  // otherwise (no sender, a body that begins with the marker) is queued,
  // where the sender is a column of its own.
  const auto registration = protocol::frame_keeps(message.from_id, message.body)
                                ? registry::agent_registration(recipient, owlery)
                                : std::nullopt;
  // The inbox tried live, if any: a queueing that fails after it says so.
  std::string tried;
  if (registration) {
    // An address that is not an IP socket address is no reason to doubt the
    // registration: only a failed connect leads to the process check.
    if (const auto address = platform::parse_socket_address(registration->address)) {
      // Judged before the connect, so that no connection waits on the look.
      std::optional<platform::TcpStream> stream;
      if (registration->pid && platform::owl_listener_at(*address, *registration->pid)) {
        tried = registration->address;
        if (auto made = platform::connect(*address, CONNECT_TIMEOUT)) stream = std::move(*made);
      }
      if (stream) {
        // A peer that holds the connection without reading, or reads only a
        // trickle, must not hold the sender too.
        stream->set_write_timeout(CONNECT_TIMEOUT);
        if (order == Order::GreetingFirst) {
          if (const auto delivered = greeted_first(*stream, message)) return *delivered;
        } else if (stream->set_write_deadline(std::chrono::steady_clock::now() + live_write_limit(message));
                   protocol::write_message(*stream, message.from_id, message.body)) {
          // An end without a greeting is a one-way peer's "taken" only
          // while the registered process lives: where the OS ends a dead
          // process's connections in order (Windows, Wine), so end those
          // that a killed inbox had not yet accepted, or greeted.
          const auto delivered = answer(*stream, message.message_id);
          if (delivered && (*delivered != Delivery::Live || is_process_alive(*registration->pid))) return *delivered;
        }
      } else if (registration->pid && !is_process_alive(*registration->pid)) {
        // Only a tidy-up: the message is queued below whether it worked or not.
        (void)registry::delete_agent_if(recipient, registration->address, *registration->pid, owlery);
      }
    }
  }
  if (auto queued = spool::enqueue(recipient, message); !queued) {
    return std::unexpected(
        std::move(queued.error())
            .within(tried.empty() ? "" : "queue after the inbox at " + tried + " did not take it live"));
  }
  return Delivery::Queued;
}

}  // namespace

std::expected<Delivery, Error> deliver(std::string_view recipient, Outgoing message) {
  return deliver_in(Order::FrameFirst, recipient, std::move(message));
}

std::expected<Delivery, Error> deliver_for_retry(std::string_view recipient, Outgoing message) {
  return deliver_in(Order::GreetingFirst, recipient, std::move(message));
}

void send(std::string_view recipient, Outgoing message) {
  // Fire and forget by definition; deliver is the call that reports.
  (void)deliver(recipient, message);
}

bool is_process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

}  // namespace zol::post
