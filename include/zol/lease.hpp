#pragma once
// A reader's hold on leased messages of one owl, from the lease to its end:
// what was shown is acknowledged, what was not goes back to the spool, also
// when the reader leaves by an exception.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/spool.hpp>

namespace zol::spool {

// Leased messages, each by its Message::lease: shown ones are acknowledged
// and the others released through ack_leases and release_leases, so that a
// message another reader leased since (this lease ran out) stays that
// reader's. Calls on one Lease come from one thread at a time.
class Lease {
 public:
  // lease_messages, held.
  [[nodiscard]] static std::expected<Lease, Error> take(std::string_view owl_id, std::chrono::seconds lease,
                                                        std::size_t max_count = LEASE_MAX_COUNT,
                                                        std::size_t max_bytes = LEASE_MAX_BYTES,
                                                        ReaderKind reader = ReaderKind::Other);
  // Holds nothing yet; add() hands it messages leased elsewhere (an inbox's
  // next()).
  explicit Lease(std::string owl_id);

  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // finish(), its errors ignored: what cannot be given back now comes back
  // once its lease runs out.
  ~Lease();

  // Joins the messages not shown yet, in the place its id gives it: a lease
  // hands out the oldest first.
  void add(Message message);

  // The messages not shown yet nor given back, oldest first.
  std::span<const Message> messages() const noexcept;
  bool empty() const noexcept;
  std::size_t left() const noexcept;
  // The first of messages(); there must be one.
  const Message& front() const;

  // The first `count` of messages() were shown: they wait to be
  // acknowledged.
  void shown(std::size_t count = 1);
  // Shown, not acknowledged yet (kept ones aside).
  std::size_t unacknowledged() const noexcept;
  // Acknowledges what was shown so far, once at least `at_least` of them
  // wait (groups: a reader that dies shows at most a group again), else does
  // nothing. The leases that are no longer this reader's come back, left to
  // whoever holds them now. On failure (a busy spool) they stay, for the
  // next try.
  [[nodiscard]] std::expected<std::vector<StaleLease>, Error> acknowledge(std::size_t at_least = 1);
  // Gives back the messages not shown from the `from`th on; they leave the
  // Lease even when the spool fails, and then come back once their lease
  // runs out.
  [[nodiscard]] std::expected<void, Error> release(std::size_t from = 0);
  // The shown ones, those before and those after, are the caller's to
  // finish (ack_leases, release_leases): they stay leased. Those never shown
  // still go back at the end.
  void keep();

  struct Finish {
    // Shown, and acknowledged now.
    std::size_t acknowledged = 0;
    // Shown, but no longer this reader's: left to whoever holds them now.
    std::vector<StaleLease> stale;
    // Not shown, given back now (those another reader leased since among
    // them, left to it).
    std::size_t released = 0;
    // What failed, and how many it left leased until their lease runs out.
    std::optional<Error> ack_error;
    std::size_t not_acknowledged = 0;
    std::optional<Error> release_error;
    std::size_t not_released = 0;
  };
  // Acknowledges what was shown (unless kept) and gives back the rest; the
  // Lease holds nothing after it, so that a second call does nothing.
  Finish finish();

 private:
  void forget() noexcept;

  std::string owl_;
  std::vector<Message> messages_;
  std::size_t next_ = 0;              // messages_ before it were shown
  std::vector<std::string> unacked_;  // leases shown, not acknowledged yet
  bool keep_ = false;
};

}  // namespace zol::spool
