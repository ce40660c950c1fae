#pragma once
// What the inbox's parts (frame server, store, hand-off) share: the clock
// and its deadlines, what a message costs in memory, and when the spool
// counts as busy rather than broken.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <zol/error.hpp>
#include <zol/message.hpp>

namespace zol::inbox {

using Clock = std::chrono::steady_clock;

// A wait "for ever" (milliseconds::max()) must not wrap the clock around
// into the past, which would end it at once.
inline Clock::time_point after(Clock::time_point start, std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365);
  return start + std::clamp(wait, std::chrono::milliseconds(0), longest);
}

inline std::chrono::milliseconds until(Clock::time_point when, Clock::time_point now) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(when - now), std::chrono::milliseconds(0));
}

inline std::size_t bytes_of(const Message& m) { return m.body.size() + m.from_id.size(); }

// Busy or held passes when the other program lets go: tried again, not
// reported.
inline bool is_busy(const Error& e) { return e.busy(); }

}  // namespace zol::inbox
