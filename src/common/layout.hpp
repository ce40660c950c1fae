#pragma once
// The home layout as the sending half computes it, but without creating
// anything: for readers, which must leave a home that is not there alone.

#include <filesystem>
#include <string_view>

namespace zol::owlery {

// Where home_dir() would put the home; nothing is created. Throws
// zol::Stop where home_dir() would for want of a home variable.
std::filesystem::path home_path();

}  // namespace zol::owlery

namespace zol::perch_path {

// perch_dir(owl_id) for the owlery given, which need not exist.
std::filesystem::path perch_dir_in(const std::filesystem::path& owlery, std::string_view owl_id);

}  // namespace zol::perch_path
