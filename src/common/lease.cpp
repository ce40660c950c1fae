// A reader's hold on leased messages, over the public spool functions only.
#include <algorithm>
#include <iterator>
#include <utility>
#include <zol/lease.hpp>

namespace zol::spool {

// Holds a batch of leased messages for a reader and sees that each lease is settled. Messages from
// next_ on are not shown yet; shown() steps past them and saves their lease texts in unacked_,
// which acknowledge() sends off in batches. release() gives back unshown ones from the tail.
// finish(), which the destructor also runs, acknowledges what was shown and releases the rest.
std::expected<Lease, Error> Lease::take(std::string_view owl_id, std::chrono::seconds lease, std::size_t max_count,
                                        std::size_t max_bytes, ReaderKind reader) {
  auto leased = lease_messages(owl_id, lease, max_count, max_bytes, reader);
  if (!leased) return std::unexpected(std::move(leased.error()));
  Lease held{std::string(owl_id)};
  held.messages_ = std::move(*leased);
  return held;
}

Lease::Lease(std::string owl_id) : owl_(std::move(owl_id)) {}

Lease::Lease(Lease&& other) noexcept
    : owl_(std::move(other.owl_)),
      messages_(std::move(other.messages_)),
      next_(other.next_),
      unacked_(std::move(other.unacked_)),
      keep_(other.keep_) {
  // Empties the source, so that its destructor finds no lease to settle a second time.
  other.forget();
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  // The leases held until now move to a local, whose destructor settles them on return.
  Lease gone(std::move(*this));
  owl_ = std::move(other.owl_);
  messages_ = std::move(other.messages_);
  next_ = other.next_;
  unacked_ = std::move(other.unacked_);
  keep_ = other.keep_;
  other.forget();
  return *this;
}

Lease::~Lease() {
  // Throws zol::Stop when the home went: the leases run out then.
  try {
    (void)finish();
  } catch (...) {
  }
}

void Lease::add(Message message) {
  // Slots before next_ are emptied, so the search by id skips them: with next_ 1 and ids 5 and 9
  // left, 7 goes in at index 2.
  const auto rest = messages_.begin() + static_cast<std::ptrdiff_t>(next_);
  const auto at =
      std::upper_bound(rest, messages_.end(), message.id, [](std::int64_t id, const Message& m) { return id < m.id; });
  messages_.insert(at, std::move(message));
}

std::span<const Message> Lease::messages() const noexcept { return std::span(messages_).subspan(next_); }

bool Lease::empty() const noexcept { return next_ >= messages_.size(); }

std::size_t Lease::left() const noexcept { return messages_.size() - next_; }

const Message& Lease::front() const { return messages_[next_]; }

void Lease::shown(std::size_t count) {
  count = std::min(count, left());
  for (std::size_t i = 0; i < count; ++i) {
    if (!keep_) unacked_.push_back(std::move(messages_[next_].lease));
    // Its lease is all that is needed of it now: a long listen holds no
    // bodies it showed.
    messages_[next_++] = Message{};
  }
  if (empty()) {
    messages_.clear();
    next_ = 0;
  }
}

std::size_t Lease::unacknowledged() const noexcept { return unacked_.size(); }

std::expected<std::vector<StaleLease>, Error> Lease::acknowledge(std::size_t at_least) {
  // On an error unacked_ stays as it was, for a later call or finish() to try again.
  if (unacked_.empty() || unacked_.size() < at_least) return {};
  auto acked = ack_leases(owl_, unacked_);
  if (!acked) return std::unexpected(std::move(acked.error()));
  unacked_.clear();
  return acked;
}

std::expected<void, Error> Lease::release(std::size_t from) {
  if (from >= left()) return {};
  // `from` counts from the first unshown message: with next_ 2, 1 means index 3.
  const auto first = messages_.begin() + static_cast<std::ptrdiff_t>(next_ + from);
  std::vector<std::string> leases;
  leases.reserve(static_cast<std::size_t>(std::distance(first, messages_.end())));
  for (auto it = first; it != messages_.end(); ++it) leases.push_back(std::move(it->lease));
  // Gone from here before the call, so a failed release is not tried again.
  messages_.erase(first, messages_.end());
  auto released = release_leases(owl_, leases);
  if (!released) return std::unexpected(std::move(released.error()));
  return {};
}

// Messages shown are then neither acknowledged nor released; those not shown are still released.
void Lease::keep() {
  keep_ = true;
  unacked_.clear();
}

Lease::Finish Lease::finish() {
  Finish done;
  if (!unacked_.empty()) {
    const std::size_t count = unacked_.size();
    if (auto acked = ack_leases(owl_, unacked_)) {
      // ack_leases returns the stale ones: 5 sent with 2 stale makes 3.
      done.acknowledged = count - acked->size();
      done.stale = std::move(*acked);
    } else {
      done.ack_error = std::move(acked.error());
      done.not_acknowledged = count;
    }
    unacked_.clear();
  }
  // Counted first, since release() erases them.
  const std::size_t rest = left();
  if (auto released = release(); released) {
    done.released = rest;
  } else {
    done.release_error = std::move(released.error());
    done.not_released = rest;
  }
  forget();
  return done;
}

void Lease::forget() noexcept {
  messages_.clear();
  next_ = 0;
  unacked_.clear();
}

}  // namespace zol::spool
