#pragma once
// The inbox's store: frames read whole into the owl's spool, one
// transaction per batch, in short tries that never hold the thread for
// long, over the one spool connection it keeps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <zol/error.hpp>
#include <zol/message.hpp>
#include <zol/spool.hpp>

#include "common/db.hpp"
#include "common/inbox_parts.hpp"

namespace zol::inbox {

class Store {
 public:
  enum class Put {
    Stored,
    Busy,    // tried again at next_try(); the frames are as they were
    Failed,  // not stored, and not worth another try
  };

  // Stores into the spool in `perch`, leasing to the process `holder` for
  // `lease`.
  Store(std::filesystem::path perch, std::chrono::seconds lease, std::uint32_t holder, spool::ReaderKind reader);

  // When a spool found busy may be tried again; a time past when none was.
  Clock::time_point next_try() const noexcept { return store_again_; }
  // One short try: the frames in one transaction, each given its id, time
  // and (the first `leased`) lease.
  Put put(std::span<Message> frames, std::size_t leased);

  // Frames read while closing that the spool did not take.
  void count_unkept(std::size_t frames) noexcept { unkept_ += frames; }
  // Why, with their number; none when every one was kept.
  std::optional<Error> unkept_error(std::string_view owl_id) const;

 private:
  std::filesystem::path perch_;
  std::chrono::seconds lease_;
  std::uint32_t holder_;
  spool::ReaderKind reader_;
  std::optional<db::Connection> spool_;
  Clock::time_point store_again_{};
  std::optional<Error> error_;  // why the last try failed
  std::size_t unkept_ = 0;
};

}  // namespace zol::inbox
