// The store keeps its spool connection between batches, so that a stream of
// frames costs one open of the spool, not one per batch.

#include "common/inbox_store.hpp"

#include <expected>
#include <string>
#include <utility>

#include "common/spool_db.hpp"

namespace zol::inbox {
namespace {

// One try at storing frames waits at most this long for a spool that is
// busy or held, and the next try comes this much later: in between the
// thread goes on accepting, greeting and reading.
constexpr std::chrono::milliseconds STORE_WAIT{100};
constexpr std::chrono::milliseconds STORE_AGAIN{100};

}  // namespace

Store::Store(std::filesystem::path perch, std::chrono::seconds lease, std::uint32_t holder, spool::ReaderKind reader)
    : perch_(std::move(perch)), lease_(lease), holder_(holder), reader_(reader) {}

Store::Put Store::put(std::span<Message> frames, std::size_t leased) {
  const db::WaitLimit short_waits(STORE_WAIT);
  const std::int64_t until_ms =
      spool::unix_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(lease_).count();
  auto stored = db::retry_while_held([&]() -> std::expected<void, Error> {
    if (!spool_) {
      auto opened = spool::open_spool(perch_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      spool_.emplace(std::move(*opened));
    }
    auto inserted = spool::insert_received(*spool_, frames, leased, until_ms, holder_, reader_);
    // Opened afresh next time, whatever went wrong.
    if (!inserted && !is_busy(inserted.error())) spool_.reset();
    return inserted;
  });
  if (stored) return Put::Stored;
  const bool busy = is_busy(stored.error());
  error_ = std::move(stored.error());
  if (!busy) return Put::Failed;
  store_again_ = Clock::now() + STORE_AGAIN;
  return Put::Busy;
}

std::optional<Error> Store::unkept_error(std::string_view owl_id) const {
  if (unkept_ == 0 || !error_) return std::nullopt;
  return Error(*error_).within(std::to_string(unkept_) + " message(s) read while closing are not in the spool of " +
                               std::string(owl_id) + " (their senders were told to queue them)");
}

}  // namespace zol::inbox
