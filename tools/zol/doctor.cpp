// zol doctor: what a user needs to know when mail does not arrive, each
// problem with the command that fixes it.

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "cli.hpp"
#include "host_files.hpp"
#include "os.hpp"
#include "output.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace zol::cli {
namespace {

// Collects the findings in the order the checks run. The text output prints `lines`, while the
// JSON output carries only `problems`, so an ok or a note never reaches a JSON reader. The exit
// status hangs on `problems` too: whatever goes through problem() makes the command end with 1,
// whatever goes through ok() or info() does not.
struct Report {
  std::vector<std::string> lines;
  Json problems = Json::array();
  void ok(const std::string& what) { lines.push_back("ok: " + what); }
  void info(const std::string& what) { lines.push_back("note: " + what); }
  // Each problem goes into both lists, so that the text and the JSON name the same problems with
  // the same fixes.
  void problem(const std::string& what, const std::string& fix) {
    lines.push_back("problem: " + what + "; fix: " + fix);
    problems.push_back({{"problem", what}, {"fix", fix}});
  }
};

// Walks PATH from the front and returns the first regular file with a fitting name, so an earlier
// folder wins over a later one. With the PATH "/a::/b" on a POSIX system it tries /a/zol, skips
// the empty entry, then tries /b/zol. No PATH and no match both give nullopt.
std::optional<fs::path> zol_on_path() {
  auto path = os::environment("PATH");
  if (!path) return std::nullopt;
#ifdef _WIN32
  const char separator = ';';
  const char* names[] = {"zol.exe", "zol"};
#else
  const char separator = ':';
  const char* names[] = {"zol"};
#endif
  // A view into `path`, which must stay alive and unchanged while the loop cuts entries off the
  // front.
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(separator);
    const std::string_view dir = rest.substr(0, end);
    // An empty entry would make the candidate a bare name, looked up in the current folder.
    if (!dir.empty()) {
      for (const char* name : names) {
        std::error_code ec;
        const fs::path candidate = hosts::utf8_path(dir) / name;
        if (fs::is_regular_file(candidate, ec)) return candidate;
      }
    }
    // The last entry has no separator after it: find gives npos, substr has taken the whole rest,
    // and the loop ends only once that entry was tried.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Gives nullopt when the file cannot be opened. An empty file gives an empty string instead, which
// the JSON branch of look_at reports as not valid.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A path that cannot be examined counts as not there, since the error goes into `ec` instead of
// being thrown.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(hosts::utf8_path(path), ec);
}

// One host file: whether zol is registered there, for which owl, with which zol.
Json look_at(hosts::Host host, const hosts::HostFile& file, const char* scope, const std::optional<std::string>& owl,
             Report& report) {
  const std::string name = std::string(hosts::host_name(host));
  const std::string path = output::path_text(file.path);
  // The command offered as the fix. For a project file with no owl named it reads "zol setup
  // {host} --owl ID (in the project)", with ID left for the user to fill in.
  const std::string again = std::string("zol setup ") + name + " --owl " + (owl ? *owl : "ID") +
                            (std::string_view(scope) == "project" ? "" : " (in the project)");
  // The early returns below hand this back as far as it was filled: a missing or unreadable file
  // has no `valid`, a broken one has `valid` false. `server` is added only when a command was
  // found.
  Json seen = {{"host", name}, {"scope", scope}, {"file", path}, {"exists", false}};
  std::error_code ec;
  if (!fs::exists(file.path, ec)) return seen;
  seen["exists"] = true;
  const auto text = read_text(file.path);
  if (!text) {
    report.problem("cannot read " + path, "check its rights");
    return seen;
  }
  std::optional<std::string> command, server_owl;
  std::vector<std::string> hook_zols;
  if (file.format == hosts::Format::Toml) {
    if (auto broken = hosts::toml::check(*text)) {
      report.problem(path + " is not valid TOML (" + *broken + ")", "fix the file, then " + again);
      seen["valid"] = false;
      return seen;
    }
    // Only the server entry is read from TOML; `hook_zols` stays empty, so `hooks` is 0 for such a
    // file.
    const auto values = hosts::toml::server_values(*text);
    command = values.command;
    server_owl = values.owl;
  } else {
    Json root;
    try {
      // The last argument lets comments pass, for Gemini's files alone; in another host's JSON a
      // comment is a parse error and is reported as one.
      root = Json::parse(*text, nullptr, true, host == hosts::Host::Gemini);
    } catch (const Json::parse_error&) {
      report.problem(path + " is not valid JSON", "fix the file, then " + again);
      seen["valid"] = false;
      return seen;
    }
    // Each level's type is checked before it is indexed, as the file may hold anything there. On a
    // string or a number, operator[] with a key throws a type_error, which the catch above does
    // not cover, and on an object it would add a missing key.
    if (root.is_object() && root.contains("mcpServers") && root["mcpServers"].is_object() &&
        root["mcpServers"].contains(hosts::SERVER)) {
      const Json& entry = root["mcpServers"][hosts::SERVER];
      if (entry.is_object() && entry.contains("command") && entry["command"].is_string())
        command = entry["command"].get<std::string>();
      if (entry.is_object() && entry.contains("env") && entry["env"].is_object() && entry["env"].contains("ZOL_OWL") &&
          entry["env"]["ZOL_OWL"].is_string())
        server_owl = entry["env"]["ZOL_OWL"].get<std::string>();
    }
    if (root.is_object() && root.contains("hooks") && root["hooks"].is_object()) {
      for (const auto& [event, groups] : root["hooks"].items()) {
        if (!groups.is_array()) continue;
        for (const auto& group : groups) {
          if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
          for (const auto& hook : group["hooks"]) {
            if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string()) continue;
            if (auto own = hosts::own_hook_command(hook["command"].get<std::string>())) {
              hook_zols.push_back(own->zol);
              // Compared only when an owl was named, and for each hook: two hooks that read
              // another owl make two problems.
              if (owl && own->owl != *owl)
                report.problem(path + ": the hook at " + event + " reads owl " + own->owl + ", not " + *owl, again);
            }
          }
        }
      }
    }
  }
  seen["valid"] = true;
  if (command) {
    seen["server"] = {
        {"owl", server_owl ? Json(*server_owl) : Json()}, {"command", *command}, {"command_exists", exists(*command)}};
    // A missing program is reported ahead of a wrong owl, and only one of the two, as the same
    // setup command is the fix for both.
    if (!exists(*command)) {
      report.problem(path + ": the zol server runs " + *command + ", which is not there", again);
    } else if (owl && server_owl != owl) {
      // An entry that names no owl lands here too when one was asked for, as an empty optional
      // differs from a filled one; it is shown as (none).
      report.problem(path + ": the zol server speaks as owl " + server_owl.value_or("(none)") + ", not " + *owl, again);
    } else {
      report.ok(name + " (" + scope + "): zol is registered in " + path + " for owl " + server_owl.value_or("(none)"));
    }
  }
  seen["hooks"] = hook_zols.size();
  // Stops at the first missing program, so a file gives at most one such problem however many
  // hooks it has.
  for (const auto& zol : hook_zols) {
    if (!exists(zol)) {
      report.problem(path + ": a hook runs " + zol + ", which is not there", again);
      break;
    }
  }
  return seen;
}

// Checks PATH, the home, the registry, the host files and then the named owl's mail, filling
// `report` and `out` side by side. A check that finds a problem records it and the later ones
// still run. Calls that take `ec` are judged by what they return; `ec` itself is not read.
int run_doctor(const std::optional<std::string>& owl, bool json) {
  Report report;
  Json out = Json::object();
  const auto self = os::own_executable();
  out["zol"] = self ? Json(output::path_text(*self)) : Json();
  const auto found = zol_on_path();
  out["zol_on_path"] = found ? Json(output::path_text(*found)) : Json();
  std::error_code ec;
  if (!found) {
    report.problem("no zol on PATH", "add " +
                                         (self ? output::path_text(self->parent_path()) : std::string("zol's folder")) +
                                         " to PATH (hooks from zol setup use the full path and need none)");
  } else if (self && !fs::equivalent(*found, *self, ec)) {
    // Two names for one file, such as a symbolic link and its target, count as the same.
    // equivalent also returns false when it fails, so a comparison that could not be made ends
    // here as well.
    report.info("the zol on PATH is " + output::path_text(*found) + ", not this one (" + output::path_text(*self) +
                ")");
  } else {
    report.ok("zol on PATH: " + output::path_text(*found));
  }

  const auto home = home::locate_home();
  out["home"] = {{"path", output::path_text(home.path)},
                 {"source", home.source == home::HomeSource::ZolHome ? "ZOL_HOME" : "default"}};
  // Without a home folder the registry and the mail counts are skipped, yet the host files are
  // still looked at.
  const bool home_there = fs::is_directory(home.path, ec);
  out["home"]["exists"] = home_there;
  Json agents = Json::array();
  if (!home_there) {
    report.info("no home yet at " + output::path_text(home.path) + ": it is made by the first send or listen");
  } else {
    // The result is both the test and the fix: a command when the folder is open to others,
    // nothing when it is not.
    if (auto tighten = os::open_to_others(home.path)) {
      out["home"]["private"] = false;
      report.problem("other users can read or write the home " + output::path_text(home.path), *tighten);
    } else {
      out["home"]["private"] = true;
      report.ok("home " + output::path_text(home.path) + " is its owner's alone");
    }
    const fs::path owlery = home::owlery_path();
    if (fs::is_directory(owlery, ec)) {
      if (auto listed = registry::list_agents(owlery)) {
        bool stale = false;
        for (const auto& agent : *listed) {
          const bool alive = agent.pid && post::is_process_alive(*agent.pid);
          agents.push_back({{"id", agent.id}, {"address", agent.address}, {"alive", alive}});
          if (!alive) stale = true;
          if (owl && agent.id == *owl) {
            if (alive) {
              report.ok("owl " + *owl + " listens at " + agent.address);
            } else {
              report.problem("owl " + *owl + " is registered but its process is gone", "zol agents --prune");
            }
          }
        }
        // Stale rows are summed up in one problem after the loop. When an owl was named, only its
        // own row can raise one, so another owl's dead row does not fail the check.
        if (stale && !owl) report.problem("the registry holds owls whose processes are gone", "zol agents --prune");
      } else {
        report.problem("cannot read the registry: " + listed.error().message(), "zol agents");
      }
    }
  }
  out["agents"] = agents;

  // On failure the path comes back empty and nothing is thrown.
  const fs::path project = fs::current_path(ec);
  Json files = Json::array();
  for (auto host : hosts::ALL_HOSTS) {
    for (const auto& file : hosts::project_files(host, project))
      files.push_back(look_at(host, file, "project", owl, report));
    for (const auto& file : hosts::user_files(host)) files.push_back(look_at(host, file, "user", owl, report));
  }
  out["files"] = files;

  // A count that fails leaves its key out of `mail`, so that unknown does not look like 0. With no
  // home, `id` stands alone.
  if (owl) {
    Json mail = {{"id", *owl}};
    if (home_there) {
      if (auto waiting = spool::count_waiting(*owl)) {
        mail["waiting"] = *waiting;
        // Waiting mail is a note: 3 waiting messages with nothing else wrong still give status 0,
        // while a single dead one gives 1.
        if (*waiting) report.info(std::to_string(*waiting) + " message(s) wait for " + *owl);
      }
      if (auto dead = spool::dead_letters(*owl)) {
        mail["dead"] = dead->size();
        if (!dead->empty()) {
          report.problem(std::to_string(dead->size()) + " dead message(s) for " + *owl + " are no longer handed out",
                         "zol inbox " + *owl + " --dead, then zol revive " + *owl + " ID");
        }
      }
    }
    out["owl"] = mail;
  }
  out["problems"] = report.problems;
  out["healthy"] = report.problems.empty();
  std::string text;
  if (json) {
    text = output::json_line(out);
  } else {
    for (const auto& line : report.lines) text += line + "\n";
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return report.problems.empty() ? OK : FAILED;
}

}  // namespace

void add_doctor(CLI::App& root, Program& program) {
  // Shared, because the parser writes through these after add_doctor has returned, and `run` reads
  // them later still.
  auto owl = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* doctor =
      root.add_subcommand("doctor", "Check the set-up when mail does not arrive, with a fix for each problem.");
  doctor
      ->add_option("--owl", *owl,
                   "Also check this owl: its registration, its hosts' entries, its waiting and dead mail")
      ->type_name("ID");
  doctor->add_flag("--json", *json, "One JSON object (see docs/zol.md)");
  doctor->footer("Exit status: 0 when nothing is wrong, 1 when a problem was found.");
  doctor->callback([&program, owl, json] {
    program.run = [owl, json] {
      std::optional<std::string> who;
      // An empty --owl counts as not given, so the checks see either no owl or a non-empty id.
      if (!owl->empty()) who = *owl;
      return run_doctor(who, *json);
    };
  });
}

}  // namespace zol::cli
