#include "common/owl_id.hpp"

#include <algorithm>

#include "common/layout.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace zol {
namespace owl_id {
namespace {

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

// The owlery keeps ".registry" and SQLite's files beside it ("-wal",
// "-shm", "-journal", and whatever else SQLite may name after it) in the
// folder that holds the perches; Windows folds case there.
bool is_owlery_own_name(std::string_view component) {
  const std::string_view own = layout::REGISTRY;
  return component.size() >= own.size() && equals_ascii_nocase(component.substr(0, own.size()), own);
}

// The longest name a folder may have: 255 bytes on POSIX file systems,
// 255 UTF-16 units on Windows.
constexpr std::size_t MAX_COMPONENT = 255;

std::size_t component_length(std::string_view component) {
  if constexpr (platform::is_windows) {
    return platform::utf16_length(component);
  } else {
    return component.size();
  }
}

// The name that the directory really has, when it exists under a name other
// than `name`.
std::optional<std::string> found_under_other_name(const std::filesystem::path& dir, std::string_view name) {
  auto stored = platform::stored_name(dir);
  if (!stored || *stored == name) return std::nullopt;
  return stored;
}

constexpr std::string_view kRefusedCharacter = "holds a character that Windows refuses in a name";

bool holds_refused_character(std::string_view component) noexcept {
  return std::ranges::any_of(component, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
  });
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The next part of `rest` up to a separator (only '\\' where `literal`),
// taken off it with the separators after it.
std::string_view next_part(std::string_view& rest, bool literal) {
  std::size_t end = 0;
  while (end < rest.size() && !(literal ? rest[end] == '\\' : is_separator(rest[end]))) ++end;
  const std::string_view part = rest.substr(0, end);
  while (end < rest.size() && (literal ? rest[end] == '\\' : is_separator(rest[end]))) ++end;
  rest.remove_prefix(end);
  return part;
}

}  // namespace

std::optional<std::string> windows_path_fault(std::string_view path) {
  std::string_view rest = path;
  bool literal = false;
  const bool two_separators = rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1]);
  if (two_separators && rest.size() >= 4 && (rest[2] == '?' || rest[2] == '.') && is_separator(rest[3])) {
    // "\\?\" hands the rest to the file system unchanged; "\\.\" is read
    // like any path. Either names a drive, a share or a volume first.
    literal = rest[2] == '?';
    rest.remove_prefix(4);
    const std::string_view root = next_part(rest, literal);
    if (equals_ascii_nocase(root, "UNC")) {
      (void)next_part(rest, literal);
      (void)next_part(rest, literal);
    }
  } else if (two_separators) {
    rest.remove_prefix(2);
    (void)next_part(rest, literal);  // the server
    (void)next_part(rest, literal);  // the share
  } else if (is_drive(rest)) {
    rest.remove_prefix(2);
  }
  while (!rest.empty()) {
    const std::string_view part = next_part(rest, literal);
    if (part.empty() || part == "." || part == "..") continue;
    std::optional<std::string_view> fault;
    if (literal) {
      if (holds_refused_character(part)) fault = kRefusedCharacter;
    } else {
      fault = windows_name_fault(part);
    }
    if (fault) return "the folder name \"" + std::string(part) + "\" " + std::string(*fault);
  }
  return std::nullopt;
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
  if (holds_refused_character(component)) return kRefusedCharacter;
  if (is_windows_device_name(component)) {
    return "is a device name on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with or without an "
           "extension)";
  }
  return std::nullopt;
}

std::optional<std::string> unsafe_perch_reason(std::string_view owl_id) {
  if (!is_safe_perch_component(owl_id)) return "owl id is not a plain directory name";
  // Windows would turn each invalid byte into U+FFFD: two ids, one perch.
  if (!platform::valid_utf8(owl_id)) return "owl id is not valid UTF-8";
  if (component_length(owl_id) > MAX_COMPONENT) {
    return platform::is_windows ? "owl id is too long for a folder name (more than 255 UTF-16 units)"
                                : "owl id is too long for a folder name (more than 255 bytes)";
  }
  // A parent's folder would share the owlery's too, so the parent of a
  // nested id needs no check of its own: it begins like the id.
  if (is_owlery_own_name(owl_id)) {
    return "owl id begins with \".registry\" (in any case), a name the owlery keeps for its own files";
  }
  if constexpr (platform::is_windows) {
    if (const auto fault = windows_name_fault(owl_id)) return "owl id " + std::string(*fault);
  }
  const home::OwlKind kind = home::classify_owl_id(owl_id);
  if (!home::is_nested_kind(kind)) return std::nullopt;
  const auto parent = home::infer_parent_id(owl_id, kind);
  if (!parent || !is_safe_perch_component(*parent)) return "parent id of the owl id is not a plain directory name";
  if constexpr (platform::is_windows) {
    if (const auto fault = windows_name_fault(*parent)) return "parent id of the owl id " + std::string(*fault);
  }
  return std::nullopt;
}

std::optional<std::string> foreign_perch_reason(const OwlId& id, const std::filesystem::path& perch) {
  if (id.parent()) {
    // perch is {owlery}/{parent}/nested/{id}; "nested" is the same for every owl.
    if (auto other = found_under_other_name(perch.parent_path().parent_path(), *id.parent())) {
      return "parent's perch already exists as \"" + *other + "\", another owl's";
    }
  }
  if (auto other = found_under_other_name(perch, id.text())) {
    return "perch already exists as \"" + *other + "\", another owl's";
  }
  return std::nullopt;
}

std::expected<fs::path, Error> make_perch(const OwlId& id, const fs::path& owlery) {
  fs::path perch = layout::perch_in(owlery, id.text());
  if (auto reason = foreign_perch_reason(id, perch)) return std::unexpected(Error::refused(std::move(*reason)));
  if (!platform::exists(perch)) {
    if (auto made = platform::create_directories(perch); !made) {
      return std::unexpected(Error::os("create the perch " + platform::path_to_utf8(perch), made.error()));
    }
    // Another sender may have made the other owl's perch since the check;
    // whoever made it first, the name on disk now tells whose it is.
    if (auto reason = foreign_perch_reason(id, perch)) return std::unexpected(Error::refused(std::move(*reason)));
  }
  return perch;
}

std::expected<fs::path, Error> make_home_perch(const OwlId& id) {
  fs::path perch = layout::perch_in(home::owlery_path(), id.text());
  if (!platform::exists(perch)) return make_perch(id, home::owlery_dir());
  if (auto reason = foreign_perch_reason(id, perch)) return std::unexpected(Error::refused(std::move(*reason)));
  return perch;
}

std::expected<std::optional<fs::path>, Error> existing_perch(const OwlId& id, const fs::path& owlery) {
  fs::path perch = layout::perch_in(owlery, id.text());
  if (!platform::is_directory(perch)) return std::nullopt;
  if (auto reason = foreign_perch_reason(id, perch)) return std::unexpected(Error::refused(std::move(*reason)));
  return perch;
}

}  // namespace owl_id

std::expected<void, Error> check_sender_id(std::string_view sender) {
  if (sender.find('\n') == std::string_view::npos) return {};
  return std::unexpected(Error::refused("a sender id cannot hold a line feed"));
}

std::expected<OwlId, Error> OwlId::check(std::string_view text) {
  if (auto reason = owl_id::unsafe_perch_reason(text)) return std::unexpected(Error::refused(std::move(*reason)));
  OwlId id;
  id.text_ = std::string(text);
  id.kind_ = home::classify_owl_id(text);
  if (home::is_nested_kind(id.kind_)) id.parent_ = home::infer_parent_id(text, id.kind_);
  return id;
}

}  // namespace zol

namespace zol::home {

std::expected<std::optional<std::filesystem::path>, Error> existing_perch_dir(std::string_view owl_id) {
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return owl_id::existing_perch(*id, owlery_path());
}

}  // namespace zol::home
