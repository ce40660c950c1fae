// zol: the owl post and the sync state from a shell.

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <zol/stop.hpp>

#include "cli.hpp"
#include "os.hpp"

namespace zol::cli {

int fail(std::string_view what) {
  os::write_err("zol: " + std::string(what) + "\n");
  return FAILED;
}

namespace {

// "zol sync set", as the command is typed.
std::string command_path(const CLI::App& command) {
  std::string name = command.get_name();
  for (const CLI::App* up = command.get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
  return name;
}

// CLI11 ends the help with the footer as it was given.
std::string with_final_newline(std::string text) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return text;
}

// The deepest command the parse chose: the one whose usage a mistake shows.
const CLI::App& command_being_read(const CLI::App& root) {
  const CLI::App* where = &root;
  while (!where->get_subcommands().empty()) where = where->get_subcommands().front();
  return *where;
}

// Help and version on standard output with OK; a mistake on standard error
// with the usage line of the command being read, and USAGE.
int finish(const CLI::App& app, const CLI::Error& error) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(error, out, err);
  os::write_out(with_final_newline(out.str()));
  os::write_err(err.str());
  return code == 0 ? OK : USAGE;
}

}  // namespace

std::string usage_line(const CLI::App& command) {
  const auto formatter = std::dynamic_pointer_cast<const CLI::Formatter>(command.get_formatter());
  const std::string name = command_path(command);
  std::string line = formatter ? formatter->make_usage(&command, name) : "Usage: " + name + "\n";
  // The formatter puts a blank line before it.
  while (line.starts_with('\n')) line.erase(0, 1);
  return line;
}

int run(int argc, const char* const* argv) {
  CLI::App app{"The owl post and the sync state from a shell.", "zol"};
  app.set_version_flag("--version", "zol " ZOL_VERSION);
  app.require_subcommand(1);
  app.footer("Run 'zol COMMAND --help' for one command's options and an example.");
  app.failure_message([](const CLI::App* root, const CLI::Error& error) {
    return "zol: " + std::string(error.what()) + "\n" + usage_line(command_being_read(*root));
  });
  Program program;
  add_send(app, program);
  add_mail(app, program);
  add_agents(app, program);
  add_sync(app, program);
  add_home(app, program);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return finish(app, e);
  }
  if (!program.run) return fail("no command");  // require_subcommand makes this unreachable
  try {
    return program.run();
  } catch (const Stop& stop) {
    return fail(stop.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zol::cli
