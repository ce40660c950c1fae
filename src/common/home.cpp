#include <zol/home.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace fs = std::filesystem;

namespace zol::home {
namespace {

constexpr std::string_view kOstrel = "-ostrel";
constexpr std::string_view kSpine = "-spine";
constexpr std::string_view kTouch = "-touch";

void ensure_directory(const fs::path& p, std::string_view stop_message, bool home = false) {
  if (platform::exists(p)) return;
  auto made = home ? platform::create_home_directories(p) : platform::create_directories(p);
  if (!made) throw Stop(stop_message, made.error().message());
}

// The variable's value; none when it is not set or empty. A value that is
// there but is no text cannot name a folder, and the next rule would put the
// messages somewhere the user did not ask for: that stops the program.
std::optional<std::string> home_variable(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value) {
    if (value.error() == platform::EnvError::NotUnicode) {
      throw Stop(std::string(name) + " is not valid Unicode",
                 "set it to the path of a folder, or remove it, and try again");
    }
    return std::nullopt;
  }
  if (value->empty()) return std::nullopt;
  return std::move(*value);
}

[[maybe_unused]] fs::path windows_default_home() {
  if (auto local = home_variable("LOCALAPPDATA")) return platform::path_from_utf8(*local) / "zol";
  auto profile = platform::get_env("USERPROFILE");
  if (!profile) throw Stop("LOCALAPPDATA or USERPROFILE must be set on Windows", platform::describe(profile.error()));
  return platform::path_from_utf8(*profile) / "AppData" / "Local" / "zol";
}

[[maybe_unused]] fs::path posix_default_home() {
  if (auto data = home_variable("XDG_DATA_HOME")) {
    fs::path p = platform::path_from_utf8(*data);
    if (p.is_absolute()) return p / "zol";
  }
  auto home = platform::get_env("HOME");
  if (!home) throw Stop("HOME must be set", platform::describe(home.error()));
  return platform::path_from_utf8(*home) / ".local" / "share" / "zol";
}

std::string_view create_home_failed(HomeSource source) {
  return source == HomeSource::ZolHome ? "Failed to create ZOL_HOME directory" : "Failed to create zol home directory";
}

// The id is the bare suffix when it is no longer than it: that is no kind.
bool has_suffix(std::string_view id, std::string_view suffix) {
  return id.size() > suffix.size() && id.ends_with(suffix);
}

// The position of the last "-w" when the id is a worker id.
std::optional<std::size_t> worker_split(std::string_view id) {
  const std::size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view tail = id.substr(at + 2);
  if (tail.empty()) return std::nullopt;
  for (const char c : tail) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

}  // namespace

std::optional<std::string> home_refusal(const HomeLocation& home) {
  if constexpr (!platform::is_windows) return std::nullopt;
  const std::string text = platform::path_to_utf8(home.path);
  auto fault = owl_id::windows_path_fault(text);
  if (!fault) return std::nullopt;
  return "Windows cannot hold the home \"" + text + "\" as written: " + *fault;
}

namespace {

// The home as locate_home() finds it, unless Windows cannot hold it: a home
// made under another name, or not at all, would hide the messages.
HomeLocation checked_home() {
  auto home = locate_home();
  if (auto refusal = home_refusal(home)) throw Stop(create_home_failed(home.source), *refusal);
  return home;
}

}  // namespace

fs::path default_home_dir() {
  if constexpr (platform::is_windows) {
    return windows_default_home();
  } else {
    return posix_default_home();
  }
}

HomeLocation locate_home() {
  if (auto v = home_variable("ZOL_HOME")) return {platform::path_from_utf8(*v), HomeSource::ZolHome};
  return {default_home_dir(), HomeSource::Default};
}

fs::path home_dir() {
  auto home = checked_home();
  ensure_directory(home.path, create_home_failed(home.source), true);
  return std::move(home.path);
}

fs::path owlery_dir() {
  fs::path p = layout::owlery_in(home_dir());
  ensure_directory(p, "Failed to create owlery directory");
  return p;
}

fs::path owlery_path() { return layout::owlery_in(layout::home_path()); }

fs::path settings_path() { return layout::settings_in(home_dir()); }

fs::path perch_dir(std::string_view owl_id) { return layout::perch_in(owlery_dir(), owl_id); }

bool is_worker_id(std::string_view owl_id) { return worker_split(owl_id).has_value(); }

OwlKind classify_owl_id(std::string_view owl_id) {
  if (is_worker_id(owl_id)) return OwlKind::Worker;
  if (has_suffix(owl_id, kOstrel)) return OwlKind::Ostrel;
  if (has_suffix(owl_id, kSpine)) return OwlKind::Spine;
  if (has_suffix(owl_id, kTouch)) return OwlKind::Touch;
  return OwlKind::Self_;
}

bool is_nested_kind(OwlKind kind) { return kind == OwlKind::Ostrel || kind == OwlKind::Worker; }

std::optional<std::string> infer_parent_id(std::string_view owl_id, OwlKind kind) {
  switch (kind) {
    case OwlKind::Ostrel:
      if (!owl_id.ends_with(kOstrel)) return std::nullopt;
      return std::string(owl_id.substr(0, owl_id.size() - kOstrel.size()));
    case OwlKind::Worker:
      if (const auto at = worker_split(owl_id)) return std::string(owl_id.substr(0, *at));
      return std::nullopt;
    case OwlKind::Self_:
    case OwlKind::Spine:
    case OwlKind::Touch:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zol::home

namespace zol::layout {

fs::path home_path() { return home::checked_home().path; }

fs::path perch_in(fs::path owlery, std::string_view owl_id) {
  const home::OwlKind kind = home::classify_owl_id(owl_id);
  if (home::is_nested_kind(kind)) {
    // The classifier and the inference apply the same rule, so a nested kind
    // always has a parent.
    owlery /= platform::path_from_utf8(home::infer_parent_id(owl_id, kind).value_or(std::string()));
    owlery /= NESTED;
  }
  owlery /= platform::path_from_utf8(owl_id);
  return owlery;
}

}  // namespace zol::layout
