#pragma once
// An owl id is checked once, where it enters the library, into an OwlId;
// inside, the checked value is passed on. The rules it is checked by are
// here too, pure, so that they hold and can be tested on every OS.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <zol/error.hpp>
#include <zol/home.hpp>

namespace zol {

// An id whose perch would be a plain directory of its own inside the owlery.
class OwlId {
 public:
  // The id, or the refusal (Error::refused) that names why not.
  static std::expected<OwlId, Error> check(std::string_view text);

  const std::string& text() const noexcept { return text_; }
  home::OwlKind kind() const noexcept { return kind_; }
  // The parent's id, for nested kinds only.
  const std::optional<std::string>& parent() const noexcept { return parent_; }

 private:
  OwlId() = default;
  std::string text_;
  home::OwlKind kind_ = home::OwlKind::Self_;
  std::optional<std::string> parent_;
};

// A sender id, refused (Error::refused) when it holds a line feed: in a
// live frame the rest of it would read as the body, so the same message
// would read differently live and spooled.
std::expected<void, Error> check_sender_id(std::string_view sender);

namespace owl_id {

// True when the text can name one plain directory inside its parent on
// every platform: not made only of dots and blanks (so not empty, "." or
// ".."), and free of "/", "\", ":" and NUL.
bool is_safe_perch_component(std::string_view component) noexcept;
// Why Windows would not keep the text as a directory of exactly that name:
// it ends in a dot or a blank (dropped there), names a device (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, in any case, with or without an
// extension), or holds a character Windows refuses in a name. None when it
// would.
std::optional<std::string_view> windows_name_fault(std::string_view component) noexcept;
// Why Windows would not keep the path, as written, as the folders it names:
// the first part that windows_name_fault refuses, named, or none. A drive
// ("C:"), a share ("\\server\share") or a device prefix ("\\?\", "\\.\")
// is not a folder name and is passed over, as are "." and "..". Below
// "\\?\" Windows takes every name as it stands, so there only the
// characters count. Pure text: the same answer on every OS.
std::optional<std::string> windows_path_fault(std::string_view path);
// Why the id's perch would not be a plain directory inside the owlery that
// belongs to this id alone: the id is not UTF-8, or the id or the parent id
// of a nested kind is unsafe (on Windows also by windows_name_fault). None
// when it is. Looks at the text only, never at the disk.
std::optional<std::string> unsafe_perch_reason(std::string_view owl_id);
// Why the perch of the id would be a directory that already exists under
// another name (on Windows: another case, or a short 8.3 name), for the
// perch itself or, for a nested kind, the parent's perch: a message must not
// land in another owl's spool. None when it would not.
std::optional<std::string> foreign_perch_reason(const OwlId& id, const std::filesystem::path& perch);

// The owl's perch in the owlery, created when missing; refused when the disk
// names it (or its parent's) after another owl.
std::expected<std::filesystem::path, Error> make_perch(const OwlId& id, const std::filesystem::path& owlery);
// make_perch in the home's owlery. A perch that is already there has the
// home and the owlery on its path, so only a missing one asks for them
// (home::owlery_dir, which makes them or throws zol::Stop).
std::expected<std::filesystem::path, Error> make_home_perch(const OwlId& id);
// The owl's perch when it exists as a directory, else none; nothing is
// created. A perch that the disk names after another owl is refused.
std::expected<std::optional<std::filesystem::path>, Error> existing_perch(const OwlId& id,
                                                                          const std::filesystem::path& owlery);

}  // namespace owl_id
}  // namespace zol
