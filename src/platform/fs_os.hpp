#pragma once
// Portable, private: the per-OS calls that fs.cpp builds on, written once per
// OS in posix/ and windows/.

#include <expected>
#include <filesystem>
#include <system_error>

namespace zol::platform::fs_os {

// Creates one directory whose parent is there; a directory already there
// (made a moment ago by someone else, say) is no error.
std::expected<void, std::error_code> create_directory(const std::filesystem::path& p);

// Portable, in fs.cpp: a name of its own beside `target`, for the temporary
// file of a replace.
std::filesystem::path temp_beside(const std::filesystem::path& target);

}  // namespace zol::platform::fs_os
