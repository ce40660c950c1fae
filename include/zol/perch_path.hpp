#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zol/stop.hpp>

namespace zol::perch_path {

// What an owl id's ending says about it. Ids are compared as bytes,
// case-sensitively.
enum class OwlKind { Self_, Ostrel, Worker, Spine, Touch };

// The owl's perch: flat in the owlery, or nested under the parent's id for
// Ostrel and Worker ids. Creates the home and the owlery, never the perch.
std::filesystem::path perch_dir(std::string_view owl_id);

OwlKind classify_owl_id(std::string_view owl_id);
// True when the last "-w" starts after byte 0 and only ASCII digits follow it.
bool is_worker_id(std::string_view owl_id);
bool is_nested_kind(OwlKind kind);
// The parent id for Ostrel and Worker ids that fit that rule, else none.
std::optional<std::string> infer_parent_id(std::string_view owl_id, OwlKind kind);

// True when the text can name one plain directory inside its parent on
// every platform: not made only of dots and blanks (so not empty, "." or
// ".."), and free of "/", "\", ":" and NUL.
bool is_safe_perch_component(std::string_view component) noexcept;
// Why Windows would not keep the text as a directory of exactly that name:
// it ends in a dot or a blank (dropped there), names a device (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, in any case, with or without an
// extension), or holds a character Windows refuses in a name. None when it
// would. Pure, so that the rule holds and can be checked on every OS.
std::optional<std::string_view> windows_name_fault(std::string_view component) noexcept;
// Why perch_dir(owl_id) would not be a plain directory inside the owlery
// that belongs to this id alone: the id is not UTF-8, or the id or the parent
// id of a nested kind is unsafe (on Windows also by windows_name_fault).
// None when it is. Looks at the text only, never at the disk.
std::optional<std::string> unsafe_perch_reason(std::string_view owl_id);
// Why the perch of the id, as perch_dir gave it, would be a directory that
// already exists under another name (on Windows: another case, or a short
// 8.3 name), for the perch itself or, for a nested kind, the parent's perch:
// a message must not land in another owl's spool. None when it would not.
std::optional<std::string> foreign_perch_reason(std::string_view owl_id, const std::filesystem::path& perch);

}  // namespace zol::perch_path
