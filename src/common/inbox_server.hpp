#pragma once
// The inbox's frame server, on the inbox's thread: it accepts and admits
// connections, refuses other users', greets, reads one frame from each,
// and answers each frame read whole with an ACK or a reset.

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zol/error.hpp>
#include <zol/inbox.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>

#include "common/inbox_parts.hpp"
#include "common/protocol_stream.hpp"
#include "platform/net.hpp"

namespace zol::inbox {

// A frame read whole is answered within this long, or its connection is
// reset. Its sender, greeted, waits post::ANSWER_TIMEOUT after its last
// byte, so a reset within half of that still finds it waiting, even when
// the thread came to the frame late, and it queues the message itself; a
// frame kept longer would be stored after its sender gave up and queued it
// too.
inline constexpr auto ANSWER_WITHIN = std::chrono::duration_cast<std::chrono::milliseconds>(post::ANSWER_TIMEOUT) / 2;

class FrameServer {
 public:
  struct Limits {
    std::chrono::milliseconds read_timeout;
    std::size_t max_frame_bytes;
    std::size_t budget;  // bytes that frames being read, and read, may hold
  };

  // `wake_in`: a byte written to its other end ends a wait.
  FrameServer(platform::TcpListener listener, platform::TcpStream wake_in, std::string address, Limits limits) noexcept;

  // Admits the parked frames the budget has room for now (their read
  // time-out ending by `latest`), and judges the connections whose read
  // time-out has passed.
  void tend(Clock::time_point now, Clock::time_point latest);
  // Waits up to `wait_until` for connections, bytes or a wake, reads what
  // came, and accepts what the limits allow. The error: the wait failed.
  std::expected<void, Error> serve(Clock::time_point now, Clock::time_point wait_until);
  // The same, accepting nothing: while closing.
  std::expected<void, Error> read(Clock::time_point wait_until);
  // Takes what waits in the backlog, within reason, and stops listening.
  void stop_listening(Clock::time_point now);
  // Every connection not read whole, with a reset.
  void drop_connections();
  // Serving ended: every connection and every waiting sender reset, and
  // the listener closed.
  void abandon();
  bool holds_connections() const noexcept { return !connections_.empty(); }
  bool only_parked() const;

  // The frames read whole whose senders wait for the answer, oldest first.
  std::span<Message> ready() noexcept { return ready_; }
  std::span<const Message> ready() const noexcept { return ready_; }
  // When the first of them must be answered; max() when none wait.
  Clock::time_point first_answer_by() const noexcept;
  // Each waiting sender told its frame is kept; their messages.
  std::vector<Message> acknowledge_ready();
  // Each waiting sender reset (it queues its message itself); how many.
  std::size_t reset_ready();
  // The same for those whose answer_by has come.
  std::size_t reset_ready_due(Clock::time_point now);

  // May be called from any thread.
  std::vector<Refusal> refusals() const;

 private:
  enum class Progress { Waiting, Done, Drop };

  // One accepted connection and the part of its frame read so far.
  struct Connection {
    platform::TcpStream stream;
    Clock::time_point deadline;
    protocol::FrameReader frame;
    // Its frame, read whole, while the sender's end or message id record is
    // still to come; the reader then reads the record.
    std::optional<Message> message{};
    // What a parked frame's first read brought past its length.
    std::string early{};
    std::size_t reserved = 0;  // of the memory budget
    bool admitted = false;     // its length is in and the budget has room for it
    bool parked = false;       // waits, unread, for room; its time-out has not started
    bool done = false;         // handed out, or dropped
  };

  // The sender of a frame in ready_, at the same place, with the budget
  // the frame holds until it is answered.
  struct Answer {
    platform::TcpStream stream;
    std::size_t reserved = 0;
    Clock::time_point answer_by;
  };

  Progress read_from(Connection& c);
  // Whether the oldest parked frame has room in the budget now.
  bool parked_fits() const;
  // Whether the budget left has room for c's announced frame.
  bool has_room_for(const Connection& c) const;
  // Gives bytes that came to c's readers, the frame's then the record's;
  // none while they want more.
  std::optional<Progress> take(Connection& c, std::string_view bytes);
  // Whether c's frame may be read on: its length not in yet, or room in
  // the budget for it; parks it otherwise.
  bool admit(Connection& c);
  // Its frame to ready_, and its sender to answers_.
  Progress finish_frame(Connection& c);
  static bool sent_something(const Connection& c) noexcept { return c.message || c.frame.started(); }
  void drop(Connection& c);
  void settle(Connection& c, Progress p);
  void erase_done();
  bool shed_idle();
  std::size_t reading() const;
  bool can_accept() const;
  void refuse(std::string user);
  void accept_waiting(Clock::time_point now, std::size_t open_cap, std::size_t limit);
  std::expected<bool, Error> wait_and_read(Clock::time_point wait_until, bool listen);

  platform::TcpListener listener_;
  platform::TcpStream wake_in_;
  std::string address_;
  Limits limits_;
  std::size_t reserved_ = 0;               // of the budget, now
  std::vector<Connection> connections_;    // in accept order
  std::vector<Message> ready_;             // read whole, not answered yet, oldest first
  std::vector<Answer> answers_;            // theirs
  std::size_t ready_bytes_ = 0;            // what their messages hold
  Clock::time_point accept_rest_until_{};  // after an accept that found no descriptor or memory

  mutable std::mutex refused_mutex_;
  std::vector<Refusal> refused_;
};

}  // namespace zol::inbox
