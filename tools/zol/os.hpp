#pragma once
// The tool's own few calls into the OS, one source per OS. The library's
// platform layer is private to it, and the tool uses only what it installs.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zol::cli::os {

// Standard input and output in binary mode (Windows), so that bodies pass
// byte for byte.
void prepare_streams();
// The command line as UTF-8, the program name first. Windows: read as
// UTF-16 from the process, not from the narrow argv of the code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// UTF-8 text to standard output or error: to a Windows console as UTF-16
// (WriteConsoleW), to a pipe or file as the bytes themselves. False when
// the stream would not take them.
bool write_out(std::string_view utf8);
bool write_err(std::string_view utf8);

// Standard input, read to its end, byte for byte.
std::expected<std::string, std::error_code> read_stdin();

// From now on Ctrl-C, SIGINT and SIGTERM (Windows: the console control
// events) set a flag instead of ending the process.
void catch_interrupts();

// How the library picks the default home on this OS, for people to read.
std::string_view default_home_rule() noexcept;
bool interrupted() noexcept;

}  // namespace zol::cli::os
