#pragma once
// Portable, private: the per-OS calls that fs.cpp builds on, written once per
// OS in posix/ and windows/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace zol::platform::fs_os {

// Creates one directory whose parent is there, its owner's alone; a
// directory already there (made a moment ago by someone else, say) is no
// error, and is left as it is. `home`: the directory is a home (see
// create_home_directories).
std::expected<void, std::error_code> create_directory(const std::filesystem::path& p, bool home);

// Opens the lock file (`handle`, the caller's owner, once there is one to
// own) and tries its lock once without waiting: true when taken, false when
// another holder has it (or, on Windows, holds the file open sharing nothing).
std::expected<bool, std::error_code> try_lock_file(const std::filesystem::path& p, std::intptr_t& handle);
// Lets go of the lock and closes the file.
void unlock_file(std::intptr_t handle) noexcept;

// Portable, in fs.cpp: a name of its own beside `target`, for the temporary
// file of a replace.
std::filesystem::path temp_beside(const std::filesystem::path& target);

}  // namespace zol::platform::fs_os
