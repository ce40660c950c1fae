#pragma once
// The inbox's hand-off: between its thread, which stores frames, and the
// caller's next(), with the one mutex and condition variable they share.
// Its own: the frames leased to this inbox wait here, as many as the budget
// allows, and the rest in the spool as pending. Shared: nothing waits here;
// next() leases from the spool as any reader would.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/spool.hpp>

#include "common/inbox_parts.hpp"

namespace zol::inbox {

class Handoff {
 public:
  struct Reader {
    std::string owl_id;
    std::chrono::seconds lease;
    std::size_t budget;    // the bytes messages may hold here
    std::uint32_t holder;  // the process its leases are recorded for
    spool::ReaderKind reader;
    bool shared;
  };

  explicit Handoff(Reader reader);

  // The thread's side. How many of `frames`, from the first, wait here
  // once stored (none when shared).
  std::size_t room_for(std::span<const Message> frames) const;
  // The first `room` of the stored frames wait here; the rest were stored
  // as pending, and next() leases them from the spool.
  void deliver(std::span<Message> frames, std::size_t room);
  // Serving ended: next() reports why, once nothing waits here.
  void fail(std::optional<Error> error, std::exception_ptr thrown) noexcept;

  // The caller's side: the next message, waiting until `deadline` when
  // `wait`.
  std::expected<std::optional<Message>, Error> next(Clock::time_point deadline, bool wait);
  // What the thread recorded when serving ended, if it failed.
  std::optional<Error> failure() const;
  std::exception_ptr thrown() const;
  // Ends the leases of what next() did not take, so that the next reader
  // has them at once, trying a spool held busy for up to a minute.
  std::expected<void, Error> give_back();

 private:
  std::expected<std::optional<Message>, Error> next_own(Clock::time_point deadline, bool wait);
  std::expected<std::optional<Message>, Error> next_shared(Clock::time_point deadline, bool wait);

  const Reader reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> waiting_;  // in the spool, leased to this inbox
  std::size_t waiting_bytes_ = 0;
  bool spilled_ = false;  // messages stored as pending wait for next() in the spool
  std::optional<Error> failure_;
  std::exception_ptr thrown_;
};

}  // namespace zol::inbox
