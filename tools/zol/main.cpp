// zol: the owl post and the sync state from a shell.

#include <exception>
#include <memory>
#include <string>
#include <vector>
#include <zol/stop.hpp>

#include "cli.hpp"
#include "os.hpp"

namespace zol::cli {

int fail(std::string_view what) {
  os::write_err("zol: " + std::string(what) + "\n");
  return FAILED;
}

std::string usage_line(const CLI::App& command) {
  const auto formatter = std::dynamic_pointer_cast<const CLI::Formatter>(command.get_formatter());
  std::string name = command.get_name();
  for (const CLI::App* up = command.get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
  std::string line = formatter ? formatter->make_usage(&command, name) : "Usage: " + name + "\n";
  // The formatter puts a blank line before it.
  while (line.starts_with('\n')) line.erase(0, 1);
  return line;
}

namespace {

// CLI11 ends the help with the footer as it was given.
std::string with_final_newline(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

int run(std::vector<std::string> args) {
  CLI::App app{"The owl post and the sync state from a shell.", "zol"};
  app.set_version_flag("--version", "zol " ZOL_VERSION);
  app.require_subcommand(1);
  app.footer("Run 'zol COMMAND --help' for one command's options and an example.");
  Program program;
  add_send(app, program);
  add_mail(app, program);
  add_agents(app, program);
  add_sync(app, program);
  add_home(app, program);

  // CLI11 wants the program name first and the rest in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    os::write_out(with_final_newline(app.help()));
    return OK;
  } catch (const CLI::CallForAllHelp& e) {
    os::write_out(with_final_newline(app.help("", CLI::AppFormatMode::All)));
    return OK;
  } catch (const CLI::CallForVersion& e) {
    os::write_out(std::string(e.what()) + "\n");
    return OK;
  } catch (const CLI::ParseError& e) {
    // The usage line of the command that was being read, as git prints it.
    const CLI::App* where = &app;
    while (!where->get_subcommands().empty()) where = where->get_subcommands().front();
    os::write_err("zol: " + std::string(e.what()) + "\n" + usage_line(*where));
    return USAGE;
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

}  // namespace
}  // namespace zol::cli

int main(int argc, char** argv) {
  zol::cli::os::prepare_streams();
  return zol::cli::run(zol::cli::os::utf8_arguments(argc, argv));
}
