#pragma once
// What the command groups share: how a chosen command is run, and how it
// ends. The tool sees the library's public headers only.

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zol::cli {

// The exit statuses, as git and gh use them; and one for a piece of work
// that was done but whose answer could not be printed (a script must not do
// it again).
enum Exit : int { OK = 0, FAILED = 1, USAGE = 2, DONE_NOT_PRINTED = 3 };

// The command that the parse chose, run after the whole command line has
// been read and checked.
struct Program {
  std::function<int()> run;
};

// Each group adds its commands to the root; a command's parse callback
// puts what it will do into `program`.
void add_send(CLI::App& root, Program& program);
void add_mail(CLI::App& root, Program& program);  // inbox, listen
void add_agents(CLI::App& root, Program& program);
void add_sync(CLI::App& root, Program& program);  // sync status, set, render
void add_home(CLI::App& root, Program& program);
void add_hook(CLI::App& root, Program& program);
void add_mcp(CLI::App& root, Program& program);

// The owl a host session speaks as: the --owl given, else ZOL_OWL; none
// when neither is set (an empty value counts as not set).
std::optional<std::string> own_owl(const std::optional<std::string>& given);

// A number of seconds, 0 or more (fractions allowed), for CLI11's check().
CLI::Validator non_negative_seconds();

// The whole command on UTF-8 arguments, the program name first; the OS's
// entry point (os_*.cpp) hands them over.
int run(int argc, const char* const* argv);

// The command's usage line, as --help starts.
std::string usage_line(const CLI::App& command);

// One line on standard error, "zol: {what}", and FAILED.
int fail(std::string_view what);
// One line on standard error, "zol: note: {what}", for what a user may want
// to know although nothing failed.
void note(std::string_view what);
// "could not write to standard output: {cause}".
std::string write_failed(const std::error_code& cause);

}  // namespace zol::cli
