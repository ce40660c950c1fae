#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <zol/home.hpp>
#include <zol/sync_settings.hpp>

#include "common/layout.hpp"
#include "common/settings_json.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace zol::sync_settings {
namespace {

// A read-modify-save waits this long for another one to finish: the
// library's budget for every wait on another program.
constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{5000};

constexpr std::array<std::string_view, 5> kStateTexts{"unset", "enabled", "declined", "remind-later", "failing"};

// --- reading the record -----------------------------------------------------

bool read_text(const Json& obj, const char* name, std::optional<std::string>& out) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_u32(const Json& obj, const char* name, std::uint32_t& out) {
  const auto it = obj.find(name);
  if (it == obj.end()) return true;
  // Numbers with a fraction or an exponent, or too large for 64 bits, are
  // rejected here, whatever their value.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // The reader keeps "-0" as its text (settings_json.hpp), but it is the
  // integer 0 all the same.
  if (it->is_binary() && std::ranges::equal(it->get_binary(), std::string_view("-0"))) {
    out = 0;
    return true;
  }
  return false;
}

bool read_state(const Json& obj, SyncState& out) {
  const auto it = obj.find("state");
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  const auto state = parse_sync_state(it->get_ref<const std::string&>());
  if (state) out = *state;
  return state.has_value();
}

std::optional<SyncSettings> record_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SyncSettings s;
  const bool ok =
      read_state(v, s.state) && read_text(v, "remote_url", s.remote_url) &&
      read_text(v, "last_prompted_ts", s.last_prompted_ts) && read_text(v, "remind_after_ts", s.remind_after_ts) &&
      read_text(v, "acked_ts", s.acked_ts) && read_u32(v, "consecutive_failures", s.consecutive_failures) &&
      read_u32(v, "recovered_aborts", s.recovered_aborts) && read_text(v, "last_failure_ts", s.last_failure_ts) &&
      read_text(v, "last_failure_reason", s.last_failure_reason) &&
      read_text(v, "next_retry_after_ts", s.next_retry_after_ts);
  if (!ok) return std::nullopt;
  return s;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

Json record_to_json(const SyncSettings& s) {
  Json j = Json::object();
  j["state"] = std::string(to_json_text(s.state));
  j["remote_url"] = text_or_null(s.remote_url);
  j["last_prompted_ts"] = text_or_null(s.last_prompted_ts);
  j["remind_after_ts"] = text_or_null(s.remind_after_ts);
  j["acked_ts"] = text_or_null(s.acked_ts);
  j["consecutive_failures"] = s.consecutive_failures;
  j["recovered_aborts"] = s.recovered_aborts;
  j["last_failure_ts"] = text_or_null(s.last_failure_ts);
  j["last_failure_reason"] = text_or_null(s.last_failure_reason);
  j["next_retry_after_ts"] = text_or_null(s.next_retry_after_ts);
  return j;
}

// Writing JSON back recurses once per level; a document nested deeper than
// this could exhaust the stack (1 MiB on Windows) and is not carried.
constexpr int kMaxDepth = 512;

using Parsed = settings_json::Read;

// The document in a settings file's text. Text that is not UTF-8 or not JSON
// is NotJson, which a save may replace; TooDeep and Unholdable documents can
// be read but not written back.
Parsed parse_document(const std::string& text, Json& doc) {
  if (!platform::valid_utf8(text)) return Parsed::NotJson;
  return settings_json::read(text, doc, kMaxDepth, "sync");
}

}  // namespace

// --- sync settings ----------------------------------------------------------

std::string_view to_json_text(SyncState state) noexcept { return kStateTexts[static_cast<std::size_t>(state)]; }

std::optional<SyncState> parse_sync_state(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (text == kStateTexts[i]) return static_cast<SyncState>(i);
  }
  return std::nullopt;
}

bool SyncSettings::should_prompt(std::string_view now, bool gh_cli_present) const {
  if (!gh_cli_present) return false;
  switch (state) {
    case SyncState::Unset:
      return true;
    case SyncState::RemindLater:
      // string_view compares as unsigned bytes (char_traits<char>::compare).
      return !remind_after_ts || now >= std::string_view(*remind_after_ts);
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing:
      return false;
  }
  return false;
}

namespace {

// The text of the settings file; none when nothing is there.
std::expected<std::optional<std::string>, Error> read_settings_text(const fs::path& path) {
  auto text = platform::read_file(path, SETTINGS_MAX_BYTES);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(Error::os("read " + platform::path_to_utf8(path), text.error()));
}

Error out_of_memory(std::string_view doing, const fs::path& path) {
  return Error::os(std::string(doing) + " " + platform::path_to_utf8(path),
                   std::make_error_code(std::errc::not_enough_memory));
}

}  // namespace

std::expected<SyncSettings, Error> read_sync_settings() {
  const fs::path path = home::settings_path();
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return SyncSettings{};
  try {
    Json doc;
    if (parse_document(**text, doc) == Parsed::NotJson || !doc.is_object()) return SyncSettings{};
    const auto it = doc.find("sync");
    if (it == doc.end()) return SyncSettings{};
    return record_from_json(*it).value_or(SyncSettings{});
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory("read", path));
  }
}

SyncSettings load_sync_settings() { return read_sync_settings().value_or(SyncSettings{}); }

std::expected<void, Error> save_sync_settings(const SyncSettings& settings) {
  // The home is made here, so the file's folder exists.
  const fs::path path = home::settings_path();
  const auto refuse = [&](std::errc why) {
    return std::unexpected(Error::refused("save " + platform::path_to_utf8(path), std::make_error_code(why)));
  };
  Json root = Json::object();
  auto text = read_settings_text(path);
  // Other features own the rest of this file: never overwrite what we
  // could not see.
  if (!text) return std::unexpected(text.error());
  if (*text) {
    try {
      Json doc;
      switch (parse_document(**text, doc)) {
        case Parsed::Document:
          if (doc.is_object()) root = std::move(doc);
          break;
        case Parsed::NotJson:
          break;
        case Parsed::TooDeep:
          // Valid JSON, perhaps, but more than we can write back faithfully:
          // leave it to its owner rather than replace it.
          return refuse(std::errc::value_too_large);
        case Parsed::Unholdable:
          // A name twice in one object: a rewrite would keep one of the values.
          return refuse(std::errc::not_supported);
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory("save", path));
    }
  }
  root["sync"] = record_to_json(settings);

  std::string out;
  if (auto written = settings_json::write(root)) {
    out = std::move(*written);
  } else {
    // A field of the record that is not UTF-8 cannot be written as JSON.
    return refuse(std::errc::illegal_byte_sequence);
  }
  if (auto replaced = platform::replace_file(path, out); !replaced) {
    return std::unexpected(Error::os("save " + platform::path_to_utf8(path), replaced.error()));
  }
  return {};
}

std::expected<SyncSettings, Error> update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  const fs::path lock_path = layout::settings_lock_in(home::home_dir());
  // Everyone who changes the record waits here in turn; plain readers never
  // do, since every save replaces the file whole.
  auto lock = platform::lock_file(lock_path, SETTINGS_LOCK_WAIT);
  if (!lock) {
    const std::string context = "lock " + platform::path_to_utf8(lock_path);
    if (lock.error() == std::errc::timed_out) {
      return std::unexpected(Error::busy(context + " (another program kept it locked for 5 s)", lock.error()));
    }
    return std::unexpected(Error::os(context, lock.error()));
  }
  auto record = read_sync_settings();
  if (!record) return std::unexpected(std::move(record.error()));
  change(*record);
  if (auto saved = save_sync_settings(*record); !saved) return std::unexpected(std::move(saved.error()));
  return record;
}

std::string record_json(const SyncSettings& settings) {
  // A field that is not UTF-8 shows as U+FFFD rather than fail the listing.
  return record_to_json(settings).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string now_rfc3339() {
  const auto now = platform::utc_now();
  if (now < std::chrono::system_clock::time_point{}) {
    throw Stop("System clock before UNIX epoch", "the clock reads a time before 1970-01-01T00:00:00Z");
  }
  return format_rfc3339(now);
}

}  // namespace zol::sync_settings
