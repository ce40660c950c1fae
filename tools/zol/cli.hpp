#pragma once
// What the command groups share: how a chosen command is run, and how it
// ends. The tool sees the library's public headers only.

#include <CLI/CLI.hpp>
#include <functional>
#include <string_view>

namespace zol::cli {

// The exit statuses, as git and gh use them.
enum Exit : int { OK = 0, FAILED = 1, USAGE = 2 };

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

// The whole command on UTF-8 arguments, the program name first; the OS's
// entry point (os_*.cpp) hands them over.
int run(int argc, const char* const* argv);

// The command's usage line, as --help starts.
std::string usage_line(const CLI::App& command);

// One line on standard error, "zol: {what}", and FAILED.
int fail(std::string_view what);

}  // namespace zol::cli
