#include "common/perch_path.hpp"

#include "common/owlery.hpp"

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

std::filesystem::path perch_dir(std::string_view owl_id) {
  const OwlKind kind = classify_owl_id(owl_id);
  if (!is_nested_kind(kind)) return owlery::flat_perch_dir(owl_id);
  // The classifier and the inference apply the same rule, so a nested kind
  // always has a parent.
  const std::string parent = infer_parent_id(owl_id, kind).value_or(std::string());
  return owlery::nested_perch_dir(parent, owl_id);
}

bool is_safe_perch_component(std::string_view component) noexcept {
  // Windows drops trailing dots and blanks from a path component, so "..."
  // or ".. " would name the owlery's parent there: refuse every name made
  // of nothing but dots and blanks, the empty one, "." and ".." included.
  if (component.find_first_not_of(". ") == std::string_view::npos) return false;
  return component.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<std::string> unsafe_perch_reason(std::string_view owl_id) {
  if (!is_safe_perch_component(owl_id)) return "owl id is not a plain directory name";
  const OwlKind kind = classify_owl_id(owl_id);
  if (!is_nested_kind(kind)) return std::nullopt;
  if (const auto parent = infer_parent_id(owl_id, kind); !parent || !is_safe_perch_component(*parent)) {
    return "parent id of the owl id is not a plain directory name";
  }
  return std::nullopt;
}

}  // namespace zol::perch_path
