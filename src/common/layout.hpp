#pragma once
// Every name of the home's files and folders, and the paths made of them,
// in one place. Nothing here touches the disk.

#include <filesystem>
#include <string_view>

namespace zol::layout {

inline constexpr std::string_view OWLERY = "owlery";
inline constexpr std::string_view SETTINGS = "settings.json";
// Beside settings.json: held while the sync record is read, changed and saved.
inline constexpr std::string_view SETTINGS_LOCK = "settings.json.lock";
// In the owlery, beside the perches.
inline constexpr std::string_view REGISTRY = ".registry";
// In a perch.
inline constexpr std::string_view SPOOL = "spool.db";
inline constexpr std::string_view HAS_MESSAGES = ".has-messages";
inline constexpr std::string_view READY = "ready";
// {owlery}/{parent}/NESTED/{id} holds the perches of nested kinds.
inline constexpr std::string_view NESTED = "nested";

// Where home_dir() would put the home. Throws zol::Stop where home_dir()
// would for want of a home variable.
std::filesystem::path home_path();

// A path taken by value is extended in place: a caller that hands over its
// path pays for no copy, and each copy of a path rebuilds its components.
inline std::filesystem::path owlery_in(std::filesystem::path home) {
  home /= OWLERY;
  return home;
}
inline std::filesystem::path settings_in(const std::filesystem::path& home) { return home / SETTINGS; }
inline std::filesystem::path settings_lock_in(const std::filesystem::path& home) { return home / SETTINGS_LOCK; }
inline std::filesystem::path registry_in(const std::filesystem::path& owlery) { return owlery / REGISTRY; }
inline std::filesystem::path spool_in(const std::filesystem::path& perch) { return perch / SPOOL; }
inline std::filesystem::path marker_in(const std::filesystem::path& perch) { return perch / HAS_MESSAGES; }
inline std::filesystem::path ready_in(const std::filesystem::path& perch) { return perch / READY; }

// The perch of an owl id in the owlery given, which need not exist.
std::filesystem::path perch_in(std::filesystem::path owlery, std::string_view owl_id);

}  // namespace zol::layout
