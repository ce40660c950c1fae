#pragma once
// Portable: this header stays free of OS headers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zol::platform {

// UTF-8 text to a native path and back, never through the ANSI code page.
// On POSIX the bytes pass through unchanged.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

// True when the path's metadata (following links) can be read.
bool exists(const std::filesystem::path& p) noexcept;
bool is_directory(const std::filesystem::path& p) noexcept;

// Creates the directory and every missing parent; an existing directory is
// no error.
std::expected<void, std::error_code> create_directories(const std::filesystem::path& p);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p);

// Creates or truncates the file, then writes every byte.
std::expected<void, std::error_code> write_file(const std::filesystem::path& p, std::string_view bytes);

// Replaces the file's content so that a reader sees either the old or the new
// bytes, never a mix: a temporary file in the same directory, flushed to disk,
// renamed over the target. A symbolic link at the path stays and its target is
// replaced. Where no temporary file can be made there, falls back to
// write_file. A directory at the path is an error.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& p, std::string_view bytes);

// The file that a chain of symbolic links ends at (40 hops at most); the
// path itself when it is no link.
std::filesystem::path final_link_target(std::filesystem::path p);

// What keeps the existing file from being opened for reading and writing
// right now: nothing (0), another program's hold (a sharing or lock
// violation, see is_sharing_violation), or another OS error. POSIX, which
// has no such holds, answers none without touching the file.
std::optional<int> write_open_error(const std::filesystem::path& file) noexcept;

// Removes a directory tree; errors are ignored.
void remove_all(const std::filesystem::path& p) noexcept;

// A new, uniquely named, empty directory under the system's temporary directory.
std::expected<std::filesystem::path, std::error_code> make_temp_dir();

}  // namespace zol::platform
