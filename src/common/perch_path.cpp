#include <zol/perch_path.hpp>

#include <zol/owlery.hpp>

#include "common/layout.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace zol::perch_path {
namespace {

constexpr std::string_view kOstrel = "-ostrel";
constexpr std::string_view kSpine = "-spine";
constexpr std::string_view kTouch = "-touch";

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

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Windows takes the part before the first dot, less trailing blanks, as the
// device; "COM1.log.txt" and "CON .txt" are devices too. It also counts the
// superscript digits of Latin-1 as port numbers.
bool is_windows_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ascii_nocase(base, device)) return true;
  }
  if (base.size() < 4 ||
      !(equals_ascii_nocase(base.substr(0, 3), "COM") || equals_ascii_nocase(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view port = base.substr(3);
  if (port.size() == 1) return port[0] >= '1' && port[0] <= '9';
  return port == "\xc2\xb9" || port == "\xc2\xb2" || port == "\xc2\xb3";
}

// The name that the directory really has, when it exists under a name other
// than `name`.
std::optional<std::string> found_under_other_name(const std::filesystem::path& dir, std::string_view name) {
  auto stored = platform::stored_name(dir);
  if (!stored || *stored == name) return std::nullopt;
  return stored;
}

}  // namespace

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

std::filesystem::path perch_dir(std::string_view owl_id) { return perch_dir_in(owlery::owlery_dir(), owl_id); }

std::filesystem::path perch_dir_in(const std::filesystem::path& owlery, std::string_view owl_id) {
  const OwlKind kind = classify_owl_id(owl_id);
  if (!is_nested_kind(kind)) return owlery / platform::path_from_utf8(owl_id);
  // The classifier and the inference apply the same rule, so a nested kind
  // always has a parent.
  const std::string parent = infer_parent_id(owl_id, kind).value_or(std::string());
  return owlery / platform::path_from_utf8(parent) / "nested" / platform::path_from_utf8(owl_id);
}

bool is_safe_perch_component(std::string_view component) noexcept {
  // Windows drops trailing dots and blanks from a path component, so "..."
  // or ".. " would name the owlery's parent there: refuse every name made
  // of nothing but dots and blanks, the empty one, "." and ".." included.
  if (component.find_first_not_of(". ") == std::string_view::npos) return false;
  return component.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<std::string_view> windows_name_fault(std::string_view component) noexcept {
  if (component.ends_with('.') || component.ends_with(' ')) return "ends in a dot or a blank, which Windows drops";
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return "holds a character that Windows refuses in a name";
    }
  }
  if (is_windows_device_name(component)) return "is a device name on Windows";
  return std::nullopt;
}

std::optional<std::string> unsafe_perch_reason(std::string_view owl_id) {
  if (!is_safe_perch_component(owl_id)) return "owl id is not a plain directory name";
  // Windows would turn each invalid byte into U+FFFD: two ids, one perch.
  if (!platform::valid_utf8(owl_id)) return "owl id is not valid UTF-8";
  if constexpr (platform::is_windows) {
    if (const auto fault = windows_name_fault(owl_id)) return "owl id " + std::string(*fault);
  }
  const OwlKind kind = classify_owl_id(owl_id);
  if (!is_nested_kind(kind)) return std::nullopt;
  const auto parent = infer_parent_id(owl_id, kind);
  if (!parent || !is_safe_perch_component(*parent)) return "parent id of the owl id is not a plain directory name";
  if constexpr (platform::is_windows) {
    if (const auto fault = windows_name_fault(*parent)) return "parent id of the owl id " + std::string(*fault);
  }
  return std::nullopt;
}

std::optional<std::string> foreign_perch_reason(std::string_view owl_id, const std::filesystem::path& perch) {
  const OwlKind kind = classify_owl_id(owl_id);
  if (is_nested_kind(kind)) {
    // perch is {owlery}/{parent}/nested/{id}; "nested" is the same for every owl.
    const auto parent = infer_parent_id(owl_id, kind);
    if (parent) {
      if (auto other = found_under_other_name(perch.parent_path().parent_path(), *parent)) {
        return "parent's perch already exists as \"" + *other + "\", another owl's";
      }
    }
  }
  if (auto other = found_under_other_name(perch, owl_id)) {
    return "perch already exists as \"" + *other + "\", another owl's";
  }
  return std::nullopt;
}

}  // namespace zol::perch_path
