#pragma once
// The tool's own few calls into the OS, one source per OS. The library's
// platform layer is private to it: the tool uses what the library installs,
// and on Windows only the shared UTF-8/UTF-16 conversion and Windows include.
// Each source also holds the entry point: main takes the bytes as they come;
// Windows' wmain takes the UTF-16 arguments as the C runtime splits them, not
// the narrow argv of the code page.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace zol::cli::os {

using Clock = std::chrono::steady_clock;

// UTF-8 text to standard output or error: to a Windows console as UTF-16
// (WriteConsoleW), to a pipe or file as the bytes themselves. The error when
// the stream would not take them. A write into a reader that stopped
// reading gives up once an interrupt has come (std::errc::interrupted) or
// the deadline has passed (std::errc::timed_out), so that a blocked output
// cannot hold the command.
std::expected<void, std::error_code> write_out(std::string_view utf8,
                                               std::optional<Clock::time_point> deadline = std::nullopt);
std::expected<void, std::error_code> write_err(std::string_view utf8);

// Whether standard error is open. POSIX: with descriptor 2 closed, the next
// file the process opens takes its number, and what write_err writes goes
// into that file. Windows: whether the process has a standard error handle.
bool stderr_open() noexcept;

// An environment variable's value as UTF-8 (Windows: the UTF-16 value, not
// the code page's); none when it is not set.
std::optional<std::string> environment(const char* name);

// Standard input, read to its end, byte for byte.
std::expected<std::string, std::error_code> read_stdin();

// What standard input has next, at most buffer.size() bytes, as soon as any
// come; 0 at its end (no standard input at all reads as ended). The wait
// ends with std::errc::interrupted once an interrupt has come or `stop` is
// requested, so that a reader that waits for a host that says nothing can
// still be stopped.
std::expected<std::size_t, std::error_code> read_stdin_some(std::span<char> buffer, std::stop_token stop);

// From now on Ctrl-C, SIGINT, SIGTERM and SIGHUP (Windows: the console
// control events) set a flag instead of ending the process.
void catch_interrupts();

// The command that makes the folder its owner's alone, when other users may
// read or write it: POSIX, a read or write bit for the group or others;
// Windows, an access list that allows anyone but the user, SYSTEM and
// Administrators in. None when it is private or cannot be looked at.
std::optional<std::string> open_to_others(const std::filesystem::path& dir);

// Makes an empty file that only its owner may read or write (POSIX: 0600
// whatever the umask, never through a link), so that SQLite's own files
// beside it take the same rights; one already there is left as it is.
// Windows: a file takes its folder's access list, so nothing is made.
std::expected<void, std::error_code> create_private_file(const std::filesystem::path& file);

// Takes the file's lock for the rest of this process's life, creating the
// file (its owner's alone) when missing: true when taken, false when another
// process holds it. The lock goes with the process however it ends, so a
// holder that died leaves nothing in the way. POSIX: flock; Windows:
// LockFileEx.
std::expected<bool, std::error_code> hold_lock(const std::filesystem::path& file);

// How the library picks the default home on this OS, for people to read.
std::string_view default_home_rule() noexcept;
bool interrupted() noexcept;
// This process's id, as the registry records it.
std::uint32_t process_id() noexcept;
// The running program's own file, as an absolute path; none when the OS
// does not say.
std::optional<std::filesystem::path> own_executable();

}  // namespace zol::cli::os
