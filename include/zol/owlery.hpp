#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <zol/stop.hpp>

namespace zol::owlery {

// The home, from ZOL_HOME or else the default home; created when nothing
// exists there. Every call resolves it again. Throws zol::Stop when it can
// neither be found nor created.
std::filesystem::path home_dir();
// Windows: %LOCALAPPDATA%\zol, else %USERPROFILE%\AppData\Local\zol.
// Elsewhere: $XDG_DATA_HOME/zol when that is absolute, else $HOME/.local/share/zol.
std::filesystem::path default_home_dir();

enum class HomeSource { ZolHome, Default };
struct HomeLocation {
  std::filesystem::path path;
  HomeSource source;
};
// Where home_dir() finds the home, and why: ZOL_HOME when it is set and not
// empty, else the default rule. Nothing is created or checked on disk.
// Throws zol::Stop where default_home_dir() does.
HomeLocation locate_home();
std::filesystem::path owlery_dir();
std::filesystem::path settings_path();
std::filesystem::path flat_perch_dir(std::string_view owl_id);
std::filesystem::path nested_perch_dir(std::string_view parent_id, std::string_view owl_id);

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The JSON text of a state ("unset", "remind-later", ...).
std::string_view to_json_text(SyncState state) noexcept;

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
// SETTINGS_MAX_BYTES. Never blocks on what lies at the path.
std::expected<SyncSettings, std::error_code> read_sync_settings();
// Never fails: read_sync_settings, with the default record for every error.
SyncSettings load_sync_settings();
// Keeps every other member of settings.json, in its place. Whatever
// read_sync_settings cannot read is left alone and that error returned.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// UTC now as 2026-03-14T09:26:53Z (fraction cut off).
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace zol::owlery
