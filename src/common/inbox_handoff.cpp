// Leasing from the spool happens outside the lock: the thread, which takes
// the lock to hand frames over, must never wait for the spool.

#include "common/inbox_handoff.hpp"

#include <algorithm>
#include <utility>
#include <zol/spool.hpp>

#include "common/spool_db.hpp"

namespace zol::inbox {
namespace {

// At most this many messages, and the memory budget's worth of bodies,
// wait in memory for next(); more are stored as pending, and next() leases
// them from the spool.
constexpr std::size_t MAX_HANDOFF = 1024;
// A shared inbox's next() looks at the marker this often for messages that
// senders queued, and leases from the spool at least this often without it,
// for leases that ran out (which leave no marker).
constexpr std::chrono::milliseconds MARKER_LOOK{250};
constexpr std::chrono::milliseconds SPOOL_LOOK{2000};
// How long the give-back keeps trying to end the leases of what next() did
// not take, in a spool that another program holds busy: the next reader
// would otherwise wait for those leases to run out.
constexpr std::chrono::seconds SPOOL_PATIENCE{60};

}  // namespace

Handoff::Handoff(Reader reader) : reader_(std::move(reader)) {}

std::size_t Handoff::room_for(std::span<const Message> frames) const {
  // Shared: every frame waits in the spool for whichever reader leases it.
  if (reader_.shared) return 0;
  const std::lock_guard lock(mutex_);
  std::size_t room = 0;
  std::size_t bytes = waiting_bytes_;
  while (room < frames.size() && waiting_.size() + room < MAX_HANDOFF) {
    bytes += bytes_of(frames[room]);
    if (bytes > reader_.budget && room > 0) break;
    ++room;
  }
  return room;
}

void Handoff::deliver(std::span<Message> frames, std::size_t room) {
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < room; ++k) {
      // Stored before, by another path: its reader has it, or had it.
      if (frames[k].id == 0) continue;
      waiting_bytes_ += bytes_of(frames[k]);
      waiting_.push_back(std::move(frames[k]));
    }
    if (room < frames.size()) spilled_ = true;
  }
  arrived_.notify_all();
}

void Handoff::fail(std::optional<Error> error, std::exception_ptr thrown) noexcept {
  {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(error);
    thrown_ = std::move(thrown);
  }
  arrived_.notify_all();
}

std::optional<Error> Handoff::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

std::exception_ptr Handoff::thrown() const {
  const std::lock_guard lock(mutex_);
  return thrown_;
}

std::expected<std::optional<Message>, Error> Handoff::next(Clock::time_point deadline, bool wait) {
  return reader_.shared ? next_shared(deadline, wait) : next_own(deadline, wait);
}

std::expected<std::optional<Message>, Error> Handoff::next_own(Clock::time_point deadline, bool wait) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!waiting_.empty()) {
      Message m = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= bytes_of(m);
      return m;
    }
    if (spilled_) {
      spilled_ = false;
      lock.unlock();
      auto leased =
          spool::lease_held(reader_.owl_id, reader_.lease, MAX_HANDOFF, reader_.budget, reader_.holder, reader_.reader);
      lock.lock();
      if (!leased) {
        spilled_ = true;
        if (!is_busy(leased.error())) return std::unexpected(std::move(leased.error()));
      } else {
        // Stored before anything in memory now: older ids go first.
        spilled_ = spilled_ || leased->size() >= MAX_HANDOFF;
        for (auto it = leased->rbegin(); it != leased->rend(); ++it) {
          waiting_bytes_ += bytes_of(*it);
          waiting_.push_front(std::move(*it));
        }
        if (!waiting_.empty()) continue;
      }
    }
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_) return std::unexpected(*failure_);
    if (!wait || Clock::now() >= deadline) return std::nullopt;
    arrived_.wait_until(lock, deadline);
  }
}

// A shared inbox keeps nothing for next(): each call leases the oldest
// waiting message from the spool, as any other reader would, when the
// inbox's thread stored one, when the marker says a sender queued one, and
// now and then regardless.
std::expected<std::optional<Message>, Error> Handoff::next_shared(Clock::time_point deadline, bool wait) {
  auto look_at_marker = Clock::now();
  auto look_at_spool = look_at_marker;
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = Clock::now();
    bool look = spilled_ || now >= look_at_spool;
    if (!look && now >= look_at_marker) {
      lock.unlock();
      look = spool::has_waiting_messages(reader_.owl_id);
      lock.lock();
      look_at_marker = now + MARKER_LOOK;
    }
    if (look) {
      spilled_ = false;
      lock.unlock();
      auto leased = spool::lease_held(reader_.owl_id, reader_.lease, 1, reader_.budget, reader_.holder, reader_.reader);
      lock.lock();
      now = Clock::now();
      look_at_spool = now + SPOOL_LOOK;
      if (!leased) {
        if (!is_busy(leased.error())) return std::unexpected(std::move(leased.error()));
        // Held busy: tried again at the next look.
        look_at_spool = now + MARKER_LOOK;
      } else if (!leased->empty()) {
        return std::move(leased->front());
      }
    }
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_) return std::unexpected(*failure_);
    if (!wait || now >= deadline) return std::nullopt;
    if (!spilled_) arrived_.wait_until(lock, std::min({deadline, look_at_marker, look_at_spool}));
  }
}

std::expected<void, Error> Handoff::give_back() {
  // One another reader has since stays its.
  std::vector<std::string> leases;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& m : waiting_) leases.push_back(m.lease);
    waiting_.clear();
    waiting_bytes_ = 0;
  }
  if (leases.empty()) return {};
  const auto give_up = Clock::now() + SPOOL_PATIENCE;
  for (;;) {
    auto released = spool::release_leases(reader_.owl_id, leases);
    if (released) return {};
    if (!is_busy(released.error()) || Clock::now() >= give_up) return std::unexpected(std::move(released.error()));
  }
}

}  // namespace zol::inbox
