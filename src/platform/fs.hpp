#pragma once
// Portable: this header stays free of OS headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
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
// no error. Each directory made here is its owner's alone (POSIX: 0700,
// whatever the umask); one that was there is left as it is.
std::expected<void, std::error_code> create_directories(const std::filesystem::path& p);
// create_directories for a home. Windows: when the home itself is made here
// and lies outside the user's profile (USERPROFILE, LOCALAPPDATA), it gets a
// protected access list, full control for the user, SYSTEM and
// Administrators, inherited by everything below; inside the profile the
// inherited list is the user's already.
std::expected<void, std::error_code> create_home_directories(const std::filesystem::path& p);

// Creates an empty file that only its owner may read or write (POSIX: 0600,
// whatever the umask), never through a link; anything already at the path
// is left as it is and is no error. Windows: a file takes its folder's
// access list, so nothing is made here.
std::expected<void, std::error_code> create_private_file(const std::filesystem::path& p);

// The whole content of a regular file, links followed. Anything else at the
// path is refused before a byte is read, and opened (if at all) without
// blocking: a directory gives std::errc::is_a_directory; a FIFO, device or
// socket std::errc::not_supported; a file of more than max_bytes
// std::errc::file_too_large. Where nothing exists the error compares equal
// to std::errc::no_such_file_or_directory on every platform. Windows: a
// sharing or lock violation is retried for about half a second.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p,
                                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Creates (its owner's alone, as create_private_file) or truncates the file,
// then writes every byte.
std::expected<void, std::error_code> write_file(const std::filesystem::path& p, std::string_view bytes);

// Replaces a regular file's content so that a reader sees the old bytes or
// the new ones, never a mix and never no file: a temporary file of a name of
// its own in the same directory, flushed to disk, renamed over the target. A
// symbolic link at the path stays and its target is replaced. When no
// temporary file can be made there, that error is returned and the file is
// left as it was; nothing is ever written in place. Anything but a regular
// file at the path (a directory, FIFO, device, socket) is left alone and an
// error, as read_file tells it. POSIX: the new file takes the old one's
// permissions; a file made anew is its owner's alone. Windows: it keeps the old one's hidden, system and archive
// attributes, a read-only file is refused (access denied), and a rename that
// meets a reader (which Windows refuses while the file is open anywhere) is
// retried for about 2 s.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& p, std::string_view bytes);

// The file that a chain of symbolic links ends at (40 hops at most); the
// path itself when it is no link.
std::filesystem::path final_link_target(std::filesystem::path p);

// 64 bits for a name of its own: std::random_device mixed with the process id,
// the clock and a counter, so that concurrent and forked callers differ.
std::uint64_t unique_name_bits() noexcept;
// What keeps the existing file from being opened for reading and writing
// right now: nothing (0), another program's hold (a sharing or lock
// violation, see is_sharing_violation), or another OS error. POSIX, which
// has no such holds, answers none without touching the file.
std::optional<int> write_open_error(const std::filesystem::path& file) noexcept;

// Removes a directory tree; errors are ignored.
void remove_all(const std::filesystem::path& p) noexcept;

// Removes one file, never what a link at the path leads to. Nothing there
// is no error. Windows: a sharing violation is retried for about half a
// second.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& p);

// A new, uniquely named, empty directory under the system's temporary directory.
std::expected<std::filesystem::path, std::error_code> make_temp_dir();

// The name that the directory entry at the path really has: on Windows the
// long name in the case it was made with, whichever case or short 8.3 name
// the path used. None when nothing is there. Elsewhere the path's last
// component, when something is there.
std::optional<std::string> stored_name(const std::filesystem::path& p);

// Creates the file (its owner's alone) or empties it, then writes every byte, but never through
// a link: a symbolic link (on Windows any reparse point) at the path, a file
// that has other hard links, or anything but a plain file is an error, and
// what it leads to keeps its bytes. Never waits on a FIFO.
std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& p, std::string_view bytes);

// An exclusive lock on a file of its own, held until the FileLock goes (or
// the process ends, however it ends): flock on POSIX, LockFileEx on Windows.
// Two locks on one file exclude each other in one process too. The file is
// created when missing (its owner's alone) and never removed, so that every holder locks the
// same file.
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  explicit operator bool() const noexcept { return handle_ != invalid; }

 private:
  static constexpr std::intptr_t invalid = -1;  // also INVALID_HANDLE_VALUE as a signed value
  friend std::expected<FileLock, std::error_code> lock_file(const std::filesystem::path&, std::chrono::milliseconds);
  std::intptr_t handle_ = invalid;
};

// Takes the lock on the file, waiting up to `wait` while another holder has
// it; std::errc::timed_out when it was held all that time. Anything but a
// regular file at the path is refused (std::errc::not_supported), and never
// waited on.
std::expected<FileLock, std::error_code> lock_file(const std::filesystem::path& p, std::chrono::milliseconds wait);

}  // namespace zol::platform
