#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// Why perch_dir(owl_id) would not be a plain directory inside the owlery
// (the id, or the parent id of a nested kind, is unsafe); none when it is.
std::optional<std::string> unsafe_perch_reason(std::string_view owl_id);

}  // namespace zol::perch_path
