#pragma once
// The sync record in {home}/settings.json: its states, when the sync offer
// is due, and how it is read and saved without touching the rest of the file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::sync_settings {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The JSON text of a state ("unset", "remind-later", ...), and back.
std::string_view to_json_text(SyncState state) noexcept;
std::optional<SyncState> parse_sync_state(std::string_view text) noexcept;

struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  // Whether the sync offer is due. Timestamps compare as bytes, never parsed.
  bool should_prompt(std::string_view now, bool gh_cli_present) const;

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// settings.json is a few hundred bytes; a larger file than this is not read.
inline constexpr std::size_t SETTINGS_MAX_BYTES = std::size_t{16} << 20;

// The record in settings.json. Nothing at the path, or a file that holds no
// readable record (not UTF-8, not JSON, no "sync", a "sync" that fails to
// read), gives the default record. Something there that cannot be read is an
// error: a file denied or held by another program (retried for about half a
// second), a directory, FIFO, device or socket, a file over
// SETTINGS_MAX_BYTES. Never blocks on what lies at the path. Throws
// zol::Stop when there is no home.
[[nodiscard]] std::expected<SyncSettings, Error> read_sync_settings();
// Never fails: read_sync_settings, with the default record for every error.
// Throws zol::Stop when there is no home.
SyncSettings load_sync_settings();
// Keeps every other member of settings.json, in its place. Whatever
// read_sync_settings cannot read is left alone and that error returned.
// Throws zol::Stop when there is no home.
[[nodiscard]] std::expected<void, Error> save_sync_settings(const SyncSettings& settings);

// Reads the record, lets `change` change it and saves it, holding the lock
// file settings.json.lock beside settings.json throughout, so that two
// read-modify-saves never overwrite each other's change: one waits for the
// other, up to 5 s (then an error and nothing saved). The record as saved;
// an error of the read or the save as read_sync_settings and
// save_sync_settings give it, and nothing saved. Throws zol::Stop when there
// is no home.
[[nodiscard]] std::expected<SyncSettings, Error> update_sync_settings(const std::function<void(SyncSettings&)>& change);

// The record as one line of JSON, its members named and ordered as
// settings.json keeps them.
std::string record_json(const SyncSettings& settings);

// UTC now as 2026-03-14T09:26:53Z (fraction cut off). Throws zol::Stop when
// the clock reads before 1970.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace zol::sync_settings
