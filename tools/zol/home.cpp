#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <zol/home.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

int run_home(bool json) {
  // Where the library would look, not a home made by asking.
  const auto home = home::locate_home();
  const bool from_env = home.source == home::HomeSource::ZolHome;
  std::string text;
  if (json) {
    nlohmann::ordered_json line;
    line["path"] = output::path_text(home.path);
    line["source"] = from_env ? "ZOL_HOME" : "default";
    if (!from_env) line["rule"] = os::default_home_rule();
    text = output::json_line(line);
  } else {
    // The path alone on the first line, for $(zol home | head -n 1).
    text = output::path_text(home.path) + "\n";
    text += from_env ? std::string("(from ZOL_HOME)\n") : "(default: " + std::string(os::default_home_rule()) + ")\n";
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

}  // namespace

void add_home(CLI::App& root, Program& program) {
  auto json = std::make_shared<bool>(false);
  CLI::App* home = root.add_subcommand("home", "Show the home the library uses and where that choice came from.");
  home->add_flag("--json", *json, "One JSON object: path, source (ZOL_HOME or default), rule (default only)");
  home->footer(
      "Prints the path on the first line and '(from ZOL_HOME)' or '(default: {the rule})' on the second.\n"
      "A relative ZOL_HOME is shown as it stands. Creates nothing.\n\n"
      "Examples:\n"
      "  zol home\n"
      "  ZOL_HOME=/tmp/owls zol home --json");
  home->callback([&program, json] { program.run = [json] { return run_home(*json); }; });
}

}  // namespace zol::cli
