#pragma once
// What the command groups share: how a chosen command is run, and how it
// ends. The tool sees the library's public headers only.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zol::cli {

// The exit statuses of every command (docs/zol.md, "Exit status"), as git
// and gh use them; one for a piece of work that was done but whose answer
// could not be printed (a script must not do it again); one for a wait
// whose time ran out before what it waited for happened; and a POSIX shell's
// for a command that an interrupt stopped (128 + SIGINT), on Windows too, so
// that a script that runs zol can stop at Ctrl-C as with any other program.
enum Exit : int { OK = 0, FAILED = 1, USAGE = 2, DONE_NOT_PRINTED = 3, NOT_YET = 4, INTERRUPTED = 130 };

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
void add_whoami(CLI::App& root, Program& program);
void add_hook(CLI::App& root, Program& program);
void add_mcp(CLI::App& root, Program& program);
void add_status(CLI::App& root, Program& program);  // status, sent
void add_setup(CLI::App& root, Program& program);
void add_doctor(CLI::App& root, Program& program);
#ifdef ZOL_HAVE_RELAY
void add_relay(CLI::App& root, Program& program);
#endif

// How each command that acts as or for one owl names it: the positional
// OWL, or --owl ID, which is the same; else ZOL_OWL, the owl a session
// speaks as. An empty value counts as not given.
struct OwlName {
  std::string given;   // OWL
  std::string option;  // --owl
};

// What a command's OWL may be mistaken for: the word that follows it (a
// lease, a message id), by its name and how one reads.
struct WordsAfterOwl {
  std::string name;
  std::function<bool(const std::string&)> reads_as_one;
};

// Adds --owl ID and the positional OWL (`what` is its help) to `command`.
// With `after`, OWL may be left out before those words: a first word that
// reads as one of them is one when --owl or ZOL_OWL names the owl.
void add_owl(CLI::App& command, OwlName& name, const std::string& what,
             const std::optional<WordsAfterOwl>& after = std::nullopt);

// The owl named, else ZOL_OWL; none when neither is. OWL and --owl that
// name two owls are a usage error, thrown as CLI11's for a parse callback.
std::optional<std::string> own_owl(const OwlName& name = {});
// The same, where no owl at all is the usage error of a missing OWL.
std::string required_owl(const OwlName& name);

// The ids of the perches in the owlery, nested ones too, sorted; what a
// folder that cannot be listed held is left out, and `error` says why.
std::vector<std::string> perch_ids(const std::filesystem::path& owlery, std::error_code& error);

// An owl's id as a message shows it: the empty id as '', so that it does
// not read as a word left out ("for '': ...").
std::string shown_id(std::string_view id);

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
