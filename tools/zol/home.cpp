/*
 * Shows which home folder is in use and what decided it, and warns about folders in it that other
 * users can read or write. The parse callback only stores the work in `program`; run_home then
 * locates the home, asks whether it is refused, and walks its folders only if it is not. The
 * findings are built into one text, JSON or plain lines, and written in a single call. Warnings
 * leave the exit status at OK; only a failed write changes it.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <zol/home.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace fs = std::filesystem;

namespace zol::cli {
namespace {

// `what` does not own its text; exposed_folders passes string literals, which outlive the list.
struct Exposed {
  std::string_view what;
  fs::path path;
  std::string tighten;
};

// The home, the owlery and the perches that other users may read or write:
// whoever can read a perch reads the owl's messages, and whoever can write
// it puts words in front of the owl.
std::vector<Exposed> exposed_folders(const fs::path& home) {
  std::vector<Exposed> found;
  // Adds a folder only when there is a command to close it. The order of these calls is the order
  // of the warnings: home, owlery, then each perch followed by its nested ones.
  auto look = [&found](std::string_view what, const fs::path& dir) {
    if (auto tighten = os::open_to_others(dir)) found.push_back({what, dir, std::move(*tighten)});
  };
  // A folder that is missing or cannot be listed yields what was read so far, perhaps nothing, so
  // a perch without a `nested` folder needs no check of its own.
  auto perches_in = [](const fs::path& dir) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from `ec`, which the loop condition reads: an entry whose type cannot be told
      // is skipped and does not end the listing.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) dirs.push_back(it->path());
    }
    // The order of a directory listing is unspecified; sorting keeps the warnings in the same
    // order from run to run.
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  };
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return found;
  look("home", home);
  // Takes no argument, so the `home` passed in must be the one that locate_home gave, or the two
  // would not belong together.
  const fs::path owlery = home::owlery_path();
  if (!fs::is_directory(owlery, ec)) return found;
  look("owlery", owlery);
  for (const auto& perch : perches_in(owlery)) {
    look("perch", perch);
    for (const auto& nested : perches_in(perch / "nested")) look("perch", nested);
  }
  return found;
}

int run_home(bool json) {
  // Where the library would look, not a home made by asking.
  const auto home = home::locate_home();
  // The variable `home` does not hide the namespace here, as a name before :: is not looked up
  // among variables.
  const bool from_env = home.source == home::HomeSource::ZolHome;
  // A refused home is no folder of ours to look into.
  const auto refused = home::home_refusal(home);
  const auto exposed = refused ? std::vector<Exposed>{} : exposed_folders(home.path);
  std::string text;
  if (json) {
    nlohmann::ordered_json line;
    line["path"] = output::path_text(home.path);
    line["source"] = from_env ? "ZOL_HOME" : "default";
    if (!from_env) line["rule"] = os::default_home_rule();
    if (refused) line["refused"] = *refused;
    if (!exposed.empty()) {
      // The reference points into `line`, whose ordered storage is a vector: adding another key to
      // `line` while `list` is in use could leave it dangling. The key is absent when no folder is
      // exposed.
      auto& list = line["open_to_others"] = nlohmann::ordered_json::array();
      for (const auto& e : exposed) {
        list.push_back({{"what", e.what}, {"path", output::path_text(e.path)}, {"tighten", e.tighten}});
      }
    }
    text = output::json_line(line);
  } else {
    // The path alone on the first line, for $(zol home | head -n 1).
    text = output::path_text(home.path) + "\n";
    text += from_env ? std::string("(from ZOL_HOME)\n") : "(default: " + std::string(os::default_home_rule()) + ")\n";
    if (refused) text += "warning: " + *refused + "; every other command refuses this home\n";
    for (const auto& e : exposed) {
      text += "warning: other users can read or write the " + std::string(e.what) + " " + output::path_text(e.path) +
              "; to make it yours alone: " + e.tighten + "\n";
    }
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

}  // namespace

void add_home(CLI::App& root, Program& program) {
  // Shared, so that the flag's target outlives add_home until `run` reads it.
  auto json = std::make_shared<bool>(false);
  CLI::App* home = root.add_subcommand("home", "Show the home the library uses and where that choice came from.");
  home->add_flag("--json", *json, "One JSON object: path, source (ZOL_HOME or default), rule (default only)");
  home->footer(
      "Prints the path on the first line and '(from ZOL_HOME)' or '(default: {the rule})' on the second.\n"
      "A relative ZOL_HOME is shown as it stands. Creates nothing.\n"
      "On Windows, a warning line when Windows cannot hold the home as written (a folder name ending in\n"
      "a dot or a blank, a device name such as CON or COM1, one of < > \" | ? *): the other commands refuse it.\n"
      "Then a warning line for the home, the owlery and each perch that other users can read or write,\n"
      "with the command that makes it yours alone.\n\n"
      "Examples:\n"
      "  zol home\n"
      "  ZOL_HOME=/tmp/owls zol home --json");
  home->callback([&program, json] { program.run = [json] { return run_home(*json); }; });
}

}  // namespace zol::cli
