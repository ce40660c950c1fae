// The frame server: many short connections on one thread, none of which
// may cost the others their turn, their memory or their answer.

#include "common/inbox_server.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/socket_owner.hpp"

namespace zol::inbox {
namespace {

// More open connections than this wait in the listener's backlog, so that a
// flood of peers costs bounded memory and descriptors; a silent one among
// them makes way for a newcomer rather than holding it up.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;
// A connection parked for room in the memory budget holds a descriptor and
// what its first read brought: such connections count apart, up to this many, so that
// large frames waiting their turn do not keep a small one in the backlog.
constexpr std::size_t MAX_PARKED_CONNECTIONS = 256;
// Accepts in one wake of the thread, so that a flood of connections cannot
// keep it from the ones it holds.
constexpr std::size_t ACCEPTS_PER_WAKE = 256;
// Connections taken from the backlog before listening stops: what was
// queued when closing began, within reason; a peer that keeps connecting
// must not keep the inbox open.
constexpr std::size_t MAX_ACCEPTS_ON_CLOSE = 512;
// After an accept fails for lack of descriptors or memory, the listener rests
// this long instead of waking every wait.
constexpr std::chrono::milliseconds ACCEPT_REST{10};
// A frame's first read, and the read of the record after it, take up to
// this much at once: a small frame and its record usually come in one
// call. A parked frame holds what its first read brought, so this is the
// most a parked connection costs beyond its descriptor.
constexpr std::size_t FIRST_READ = 4096;

// What a frame of this announced length may cost while it is read: a small
// one no more than the one chunk every connection may hold anyway; a large
// one up to twice its length, since its text grows by doubling.
std::size_t cost_of(std::uint32_t length) {
  return length <= protocol::FrameReader::CHUNK ? 0 : 2 * std::size_t{length};
}

// The user at the far end when it is not this process's (empty when its
// process cannot be found); none when the connection may be read. A far
// end the OS lists without naming its process is read: the OS cannot
// tell, and refusing would stop every live delivery there.
std::optional<std::string> stranger_at(const platform::TcpStream& stream) {
  const auto local = stream.local_address();
  const auto remote = stream.peer_address();
  if (!local || !remote) return std::string();
  const auto user = platform::peer_user(*local, *remote);
  if (user) return user->ours ? std::nullopt : std::optional(user->id);
  if (user.error() == std::errc::operation_not_supported) return std::nullopt;
  return std::string();
}

}  // namespace

FrameServer::FrameServer(platform::TcpListener listener, platform::TcpStream wake_in, std::string address,
                         Limits limits) noexcept
    : listener_(std::move(listener)), wake_in_(std::move(wake_in)), address_(std::move(address)), limits_(limits) {}

// Reads what has arrived on one connection, without waiting. A frame too
// large for the budget left is parked after its first read, the rest of
// its bytes left with the OS, so what peers announce never costs more than
// the budget.
FrameServer::Progress FrameServer::read_from(Connection& c) {
  std::array<char, FIRST_READ> scratch;
  for (;;) {
    if (c.parked) return Progress::Waiting;
    if (!c.early.empty()) {
      const std::string early = std::exchange(c.early, {});
      if (const auto p = take(c, early)) return *p;
      continue;
    }
    // A frame's start and the record after it come in one call where they
    // are small; the rest of a large frame straight where it goes.
    const bool into_scratch = !c.frame.started() || c.message;
    const auto got = c.stream.read_some(into_scratch ? std::span<char>(scratch) : c.frame.buffer());
    // After a whole frame, whatever comes but a whole record keeps the
    // frame without an id: the end of a sender that names none (an older
    // one, one that was not greeted in time), or the reset of one that
    // closed without reading the greeting.
    if (!got) {
      if (got.error() == std::errc::timed_out) return Progress::Waiting;
      return c.message ? finish_frame(c) : Progress::Drop;
    }
    if (*got == 0) return c.message ? finish_frame(c) : Progress::Drop;  // else ended mid-frame
    std::string_view bytes;
    if (into_scratch) {
      bytes = std::string_view(scratch.data(), *got);
    } else {
      c.frame.commit(*got);
    }
    if (const auto p = take(c, bytes)) return *p;
  }
}

bool FrameServer::admit(Connection& c) {
  if (c.admitted || !c.frame.announced_length()) return true;
  if (!has_room_for(c)) {
    c.parked = true;
    return false;
  }
  c.reserved = cost_of(*c.frame.announced_length());
  reserved_ += c.reserved;
  c.admitted = true;
  return true;
}

std::optional<FrameServer::Progress> FrameServer::take(Connection& c, std::string_view bytes) {
  for (;;) {
    switch (c.frame.state()) {
      case protocol::FrameReader::State::NeedMore: {
        if (!admit(c)) {
          c.early.assign(bytes);
          return Progress::Waiting;
        }
        if (bytes.empty()) return std::nullopt;
        // A step at a time, so that a frame's length is judged before any
        // of its text is taken.
        const std::span<char> room = c.frame.buffer();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        c.frame.commit(n);
        bytes.remove_prefix(n);
        continue;
      }
      case protocol::FrameReader::State::Done: {
        if (!c.message) {
          // The sender's end or its message id record comes next.
          c.message = c.frame.take_message();
          c.frame = protocol::FrameReader(protocol::MAX_MESSAGE_ID_RECORD);
          continue;
        }
        // Whatever follows the record is no one's.
        const std::string record = c.frame.take_text();
        if (const auto id = protocol::parse_message_id_record(record)) c.message->message_id = *id;
        return finish_frame(c);
      }
      case protocol::FrameReader::State::TooLarge:
        return c.message ? finish_frame(c) : Progress::Drop;
    }
  }
}

FrameServer::Progress FrameServer::finish_frame(Connection& c) {
  c.frame = protocol::FrameReader(0);
  ready_bytes_ += bytes_of(*c.message);
  ready_.push_back(std::move(*c.message));
  c.message.reset();
  answers_.push_back({std::move(c.stream), std::exchange(c.reserved, 0), after(Clock::now(), ANSWER_WITHIN)});
  return Progress::Done;
}

// With a reset, so that a sender still writing fails and queues instead
// of being told its frame went through.
void FrameServer::drop(Connection& c) {
  reserved_ -= std::exchange(c.reserved, 0);
  // Its bytes go now, not when the connection leaves the list: the budget
  // it gave back may be taken by the next one within the same pass. Moved
  // out, since assigning an empty reader would keep the text's capacity.
  { const auto gone = std::move(c.frame); }
  { const auto gone = std::move(c.early); }
  c.message.reset();
  c.stream.reset();
  c.done = true;
}

void FrameServer::settle(Connection& c, Progress p) {
  if (p == Progress::Drop) {
    drop(c);
  } else if (p == Progress::Done) {
    c.done = true;
  }
}

void FrameServer::erase_done() {
  std::erase_if(connections_, [](const Connection& c) { return c.done; });
}

void FrameServer::tend(Clock::time_point now, Clock::time_point latest) {
  // Parked frames, oldest first, as the budget has room; each one's read
  // time-out starts now.
  for (auto& c : connections_) {
    if (!c.parked) continue;
    c.parked = false;
    if (!admit(c)) break;  // parked again
    c.deadline = std::min(after(now, limits_.read_timeout), latest);
    settle(c, read_from(c));
  }
  erase_done();
  // Connections whose time is up are read once more first: a listener that
  // was busy elsewhere must not lose a frame that came in time.
  for (auto& c : connections_) {
    if (c.done || c.parked || c.deadline > now) continue;
    Progress p = read_from(c);
    // A sender that keeps its side open after a whole frame and names no id
    // by now never will: its frame is kept all the same.
    if (p == Progress::Waiting && c.message) p = finish_frame(c);
    settle(c, p == Progress::Waiting && !c.parked ? Progress::Drop : p);
  }
  erase_done();
}

// Makes room for one more connection by dropping the oldest that has sent
// nothing at all; false when every one has.
bool FrameServer::shed_idle() {
  for (auto& c : connections_) {
    if (c.done || c.parked || sent_something(c)) continue;
    // A last look, so that bytes that came just now are not thrown away.
    const Progress p = read_from(c);
    if (p == Progress::Waiting && sent_something(c)) continue;
    settle(c, p == Progress::Waiting ? Progress::Drop : p);
    erase_done();
    return true;
  }
  return false;
}

std::size_t FrameServer::reading() const {
  return static_cast<std::size_t>(std::ranges::count_if(connections_, [](const Connection& c) { return !c.parked; }));
}

bool FrameServer::can_accept() const {
  if (connections_.size() >= MAX_OPEN_CONNECTIONS + MAX_PARKED_CONNECTIONS) return false;
  // Frames that wait for a busy spool hold memory until they are stored
  // or dropped; newcomers wait with the OS meanwhile.
  if (ready_bytes_ >= limits_.budget) return false;
  if (reading() < MAX_OPEN_CONNECTIONS) return true;
  return std::ranges::any_of(connections_, [](const Connection& c) { return !c.parked && !sent_something(c); });
}

void FrameServer::refuse(std::string user) {
  const std::lock_guard lock(refused_mutex_);
  const auto known = std::ranges::find(refused_, user, &Refusal::user);
  if (known != refused_.end()) {
    ++known->count;
  } else {
    refused_.push_back(Refusal{.user = std::move(user), .count = 1});
  }
}

std::vector<Refusal> FrameServer::refusals() const {
  const std::lock_guard lock(refused_mutex_);
  return refused_;
}

void FrameServer::accept_waiting(Clock::time_point now, std::size_t open_cap, std::size_t limit) {
  for (std::size_t n = 0; n < limit; ++n) {
    if (connections_.size() >= open_cap + MAX_PARKED_CONNECTIONS) return;
    if (reading() >= open_cap && !shed_idle()) return;
    auto stream = listener_.accept(std::chrono::milliseconds(0));
    if (!stream) {
      if (stream.error() != std::errc::timed_out) accept_rest_until_ = now + ACCEPT_REST;
      return;
    }
    // Should this process die before the frame is in the spool, the
    // sender reads a reset, or, where the OS ends a dead process's
    // connections in order, an end after the greeting: either way it
    // queues its message itself.
    stream->reset_on_close(true);
    if (auto stranger = stranger_at(*stream)) {
      // Unread: nothing another user's process wrote reaches the owl.
      stream->reset();
      refuse(std::move(*stranger));
      continue;
    }
    // Before any byte is read, so that no frame leaves the OS's hands
    // ungreeted; after the look, since a sender that closed without
    // reading answers the byte with a reset, and its socket then leaves
    // the table that the look reads.
    stream->set_write_timeout(std::chrono::milliseconds(0));
    if (!stream->write_all(std::string_view(&protocol::GREETING, 1))) {
      stream->reset();
      continue;
    }
    stream->set_read_timeout(std::chrono::milliseconds(0));
    Connection& c = connections_.emplace_back(Connection{std::move(*stream), after(now, limits_.read_timeout),
                                                         protocol::FrameReader(limits_.max_frame_bytes)});
    // Senders write at once after connecting: their frame is usually
    // there already, which saves a wait.
    settle(c, read_from(c));
    erase_done();
  }
}

// Waits up to `wait_until` for the listener (when `listen`), the
// connections being read or a wake, and reads what came; whether a
// connection waits to be accepted.
std::expected<bool, Error> FrameServer::wait_and_read(Clock::time_point wait_until, bool listen) {
  const auto now = Clock::now();
  // A parked frame is not waited on, and its sender, all written, makes no
  // more noise: once the budget has room for it, the next tend() is now.
  if (parked_fits()) wait_until = now;
  std::vector<const platform::TcpStream*> streams;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].parked) continue;
    wait_until = std::min(wait_until, connections_[i].deadline);
    streams.push_back(&connections_[i].stream);
    which.push_back(i);
  }
  streams.push_back(&wake_in_);
  auto readiness = platform::wait_readable(listen ? &listener_ : nullptr, streams, until(wait_until, now));
  if (!readiness) return std::unexpected(Error::os("wait for senders on " + address_, readiness.error()));
  // Each connection is read where it stands in accept order; those
  // accepted now come after all of them.
  for (const std::size_t i : readiness->streams) {
    if (i < which.size()) {
      settle(connections_[which[i]], read_from(connections_[which[i]]));
    } else {
      std::array<char, 64> bytes;
      while (wake_in_.read_some(bytes).value_or(0) > 0) {
      }
    }
  }
  erase_done();
  return readiness->listener;
}

std::expected<void, Error> FrameServer::serve(Clock::time_point now, Clock::time_point wait_until) {
  const bool listening = can_accept();
  const bool resting = now < accept_rest_until_;
  if (listening && resting) wait_until = std::min(wait_until, accept_rest_until_);
  auto acceptable = wait_and_read(wait_until, listening && !resting);
  if (!acceptable) return std::unexpected(std::move(acceptable.error()));
  if (*acceptable) accept_waiting(Clock::now(), MAX_OPEN_CONNECTIONS, ACCEPTS_PER_WAKE);
  return {};
}

std::expected<void, Error> FrameServer::read(Clock::time_point wait_until) {
  auto waited = wait_and_read(wait_until, false);
  if (!waited) return std::unexpected(std::move(waited.error()));
  return {};
}

// Senders whose connection the OS has made may be waiting for their
// answer: what waits in the backlog is taken, then the listener closes,
// so that a peer that keeps connecting is refused and queues rather than
// holding the close.
void FrameServer::stop_listening(Clock::time_point now) {
  accept_waiting(now, MAX_ACCEPTS_ON_CLOSE, MAX_ACCEPTS_ON_CLOSE);
  listener_.close();
}

void FrameServer::drop_connections() {
  // A frame read whole is kept, whether or not its id came.
  for (auto& c : connections_) {
    if (c.message) {
      (void)finish_frame(c);
    } else {
      drop(c);
    }
  }
  connections_.clear();
}

void FrameServer::abandon() {
  drop_connections();
  (void)reset_ready();
  reserved_ = 0;
  listener_.close();
}

bool FrameServer::parked_fits() const {
  const auto first = std::ranges::find_if(connections_, [](const Connection& c) { return c.parked; });
  return first != connections_.end() && has_room_for(*first);
}

bool FrameServer::has_room_for(const Connection& c) const {
  return reserved_ + cost_of(*c.frame.announced_length()) <= limits_.budget;
}

bool FrameServer::only_parked() const {
  return std::ranges::all_of(connections_, [](const Connection& c) { return c.parked; });
}

Clock::time_point FrameServer::first_answer_by() const noexcept {
  return answers_.empty() ? Clock::time_point::max() : answers_.front().answer_by;
}

std::vector<Message> FrameServer::acknowledge_ready() {
  for (auto& a : answers_) {
    reserved_ -= std::exchange(a.reserved, 0);
    // A sender that did not wait for the answer is no reason to doubt the
    // stored frame.
    (void)a.stream.write_all(std::string_view(&protocol::ACK, 1));
    a.stream.reset_on_close(false);
    a.stream.close();
  }
  answers_.clear();
  ready_bytes_ = 0;
  return std::exchange(ready_, {});
}

std::size_t FrameServer::reset_ready() {
  for (auto& a : answers_) {
    reserved_ -= std::exchange(a.reserved, 0);
    a.stream.reset();
  }
  const std::size_t count = ready_.size();
  answers_.clear();
  ready_.clear();
  ready_bytes_ = 0;
  return count;
}

std::size_t FrameServer::reset_ready_due(Clock::time_point now) {
  std::size_t count = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    Answer& a = answers_[i];
    if (a.answer_by <= now) {
      a.stream.reset();
      reserved_ -= std::exchange(a.reserved, 0);
      ready_bytes_ -= bytes_of(ready_[i]);
      ++count;
      continue;
    }
    if (kept != i) {
      ready_[kept] = std::move(ready_[i]);
      answers_[kept] = std::move(answers_[i]);
    }
    ++kept;
  }
  ready_.resize(kept);
  answers_.resize(kept);
  return count;
}

}  // namespace zol::inbox
