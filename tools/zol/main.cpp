// zol: the owl post and the sync state from a shell.

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <zol/stop.hpp>

#include "cli.hpp"
#include "os.hpp"

namespace zol::cli {

int fail(std::string_view what) {
  (void)os::write_err("zol: " + std::string(what) + "\n");
  return FAILED;
}

void note(std::string_view what) { (void)os::write_err("zol: note: " + std::string(what) + "\n"); }

std::string write_failed(const std::error_code& cause) {
  std::string text = cause.message();
  // Windows' texts end with a full stop and a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return "could not write to standard output: " + text;
}

std::string shown_id(std::string_view id) { return id.empty() ? "''" : std::string(id); }

std::optional<std::string> own_owl(const OwlName& name) {
  if (!name.given.empty() && !name.option.empty() && name.given != name.option) {
    throw CLI::ArgumentMismatch("OWL '" + name.given + "' and --owl '" + name.option + "' name two owls; give one",
                                CLI::ExitCodes::ArgumentMismatch);
  }
  if (!name.given.empty()) return name.given;
  if (!name.option.empty()) return name.option;
  auto set = os::environment("ZOL_OWL");
  if (set && set->empty()) set.reset();
  return set;
}

std::string required_owl(const OwlName& name) {
  if (auto owl = own_owl(name)) return *owl;
  throw CLI::RequiredError("OWL is required (or set ZOL_OWL)", CLI::ExitCodes::RequiredError);
}

void add_owl(CLI::App& command, OwlName& name, const std::string& what, const std::optional<WordsAfterOwl>& after) {
  // Before OWL, so that its value is stored when OWL's word is looked at.
  command.add_option("--owl", name.option, "The same as OWL")->type_name("ID");
  if (!after) {
    command.add_option("OWL", name.given, what + " (default: ZOL_OWL)");
    return;
  }
  // CLI11 hands the first word to OWL. When the owl is named otherwise, a
  // word that reads as one of those after it is one of them, given to that
  // positional before its own checks and its count are made.
  command.add_option_function<std::string>(
      "OWL",
      [&command, &name, after = *after](const std::string& word) {
        CLI::Option* words = command.get_option(after.name);
        // With no owl named otherwise the first word is the owl, as it always
        // was, unless it is the only word: "zol ack 17:1" misses its owl.
        const bool named = own_owl({.given = {}, .option = name.option}).has_value();
        if (!after.reads_as_one(word) || (!named && !words->results().empty())) {
          name.given = word;
          return;
        }
        std::vector<std::string> rest = words->results();
        words->clear();
        words->add_result(word);
        words->add_result(std::move(rest));
      },
      what + " (default: ZOL_OWL); left out when --owl or ZOL_OWL names the owl and the first word reads as " +
          after->name);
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

std::vector<const CLI::App*> commands_of(const CLI::App& parent) {
  return parent.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

// Edits (insert, delete, replace, swap two neighbours) from one word to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// "unknown command 'snd'; did you mean 'send'?", the nearest command
// suggested only when at most half of it would have to change.
std::string unknown_command(const CLI::App& parent, std::string_view typed) {
  // The words typed after "zol" before the unknown one: "sync ".
  std::string prefix;
  for (const CLI::App* at = &parent; at->get_parent(); at = at->get_parent()) prefix = at->get_name() + " " + prefix;
  std::string text = "unknown command '" + prefix + std::string(typed) + "'";
  const CLI::App* nearest = nullptr;
  std::size_t best = 0;
  for (const CLI::App* sub : commands_of(parent)) {
    const std::size_t distance = edit_distance(typed, sub->get_name());
    if (2 * distance > std::max(typed.size(), sub->get_name().size())) continue;
    if (!nearest || distance < best) nearest = sub, best = distance;
  }
  if (nearest) text += "; did you mean '" + prefix + nearest->get_name() + "'?";
  return text;
}

// A word where a command was wanted: that command misspelt, not a missing
// one (nor a call for its help).
std::optional<std::string> unknown_command_given(const CLI::App& root) {
  const CLI::App& where = command_being_read(root);
  if (const auto rest = where.remaining();
      !commands_of(where).empty() && !rest.empty() && !rest.front().starts_with('-')) {
    return unknown_command(where, rest.front());
  }
  return std::nullopt;
}

// The arguments that no command took, in the order they were given. CLI11
// keeps each with the command that read it (a word after "--" that nothing
// wants goes back up to zol itself), and among them the first "--", which
// ended the options and is no argument; any later one is.
std::vector<std::string> extras_as_given(const CLI::App& root, const std::vector<std::string>& given) {
  std::vector<std::string> left;
  for (const CLI::App* at = &root; at; at = at->get_subcommands().empty() ? nullptr : at->get_subcommands().front()) {
    const auto extras = at->remaining();
    left.insert(left.end(), extras.begin(), extras.end());
  }
  const auto end_of_options = std::ranges::find(given, "--");
  // Matched from the end, since the commands take their words first.
  std::vector<std::string> ordered;
  for (auto word = given.rbegin(); word != given.rend() && !left.empty(); ++word) {
    const auto found = std::ranges::find(left, *word);
    if (found == left.end()) continue;
    left.erase(found);
    if (word.base() - 1 != end_of_options) ordered.push_back(*word);
  }
  std::ranges::reverse(ordered);
  // A piece of a cluster of short flags (-x of -vx) is not a word given.
  ordered.insert(ordered.end(), left.begin(), left.end());
  return ordered;
}

// What the parse refused, said better than CLI11 says it where it can.
std::string what_went_wrong(const CLI::App& root, const CLI::Error& error, const std::vector<std::string>& given) {
  if (auto unknown = unknown_command_given(root)) return *unknown;
  // (CLI11's error is told by its type: get_name() gives the command's name.)
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    if (const auto extras = extras_as_given(root, given); !extras.empty()) {
      std::string text =
          extras.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
      for (const auto& extra : extras) text += " " + extra;
      return text;
    }
  }
  return error.what();
}

// CLI11 reads -h anywhere in a cluster of short flags (-hi) as a call for
// help; there it is more likely a mistyped body or option, so it is refused
// unless -h or --help also stands alone.
std::optional<std::string> help_in_cluster(const CLI::App& root, int argc, const char* const* argv) {
  const CLI::Option* help = root.get_help_ptr();
  if (!help) return std::nullopt;
  std::optional<std::string> cluster;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with('-') && help->check_name(std::string(arg))) return std::nullopt;
    if (cluster || arg.size() <= 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (const auto& letter : help->get_snames()) {
      if (arg.find(letter, 1) == std::string_view::npos) continue;
      cluster = "-" + letter + " cannot be combined with other flags, as in '" + std::string(arg) + "'";
    }
  }
  return cluster;
}

// Whether the command line runs `zol hook`: the first word that is not an
// option (zol itself takes none with a value) is "hook".
bool names_hook(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (!arg.starts_with('-')) return arg == "hook";
  }
  return false;
}

// A text on one line: each line break becomes "; ".
std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      line += "; ";
    } else {
      line += text[i];
    }
  }
  return line;
}

// Help and version on standard output with OK; a mistake on standard error
// with the usage line of the command being read, and USAGE.
int finish(const CLI::App& app, const CLI::Error& error) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(error, out, err);
  // Help or a version that did not reach its reader is not done.
  if (const std::string text = out.str(); !text.empty()) {
    if (auto written = os::write_out(with_final_newline(text)); !written) return fail(write_failed(written.error()));
  }
  (void)os::write_err(err.str());
  return code == 0 ? OK : USAGE;
}

// zol help [COMMAND...]: the help that COMMAND --help shows.
void add_help(CLI::App& root, Program& program) {
  auto names = std::make_shared<std::vector<std::string>>();
  CLI::App* help = root.add_subcommand("help", "Show the help of a command, or of zol itself.");
  help->add_option("COMMAND", *names, "The command, as it is typed after 'zol' (e.g. sync set)");
  help->footer(
      "Examples:\n"
      "  zol help send\n"
      "  zol help sync set");
  help->callback([&root, &program, names] {
    const CLI::App* target = &root;
    for (const auto& name : *names) {
      const auto subs = commands_of(*target);
      const auto found = std::ranges::find_if(subs, [&](const CLI::App* sub) { return sub->check_name(name); });
      if (found == subs.end())
        throw CLI::ValidationError(unknown_command(*target, name), CLI::ExitCodes::ValidationError);
      target = *found;
    }
    program.run = [target]() -> int {
      const auto text = target->get_formatter()->make_help(target, command_path(*target), CLI::AppFormatMode::Normal);
      if (auto written = os::write_out(with_final_newline(text)); !written) return fail(write_failed(written.error()));
      return OK;
    };
  });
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
  const std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
  app.failure_message([&given](const CLI::App* root, const CLI::Error& error) {
    return "zol: " + what_went_wrong(*root, error, given) + "\n" + usage_line(command_being_read(*root));
  });
  Program program;
  add_send(app, program);
  add_status(app, program);
  add_mail(app, program);
  add_agents(app, program);
  add_sync(app, program);
  add_home(app, program);
  add_whoami(app, program);
  add_hook(app, program);
  add_mcp(app, program);
  add_setup(app, program);
  add_doctor(app, program);
#ifdef ZOL_HAVE_RELAY
  add_relay(app, program);
#endif
  add_help(app, program);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The help of an unknown command is no help: "zol bogus --help" is a
    // mistake like "zol bogus".
    std::optional<std::string> refused;
    if (dynamic_cast<const CLI::CallForHelp*>(&e)) {
      refused = unknown_command_given(app);
      if (!refused) refused = help_in_cluster(app, argc, argv);
    }
    // A host reads a hook's exit 2 (and any failure, in some hosts) as
    // "block": a mistyped hook command is one line it shows and goes past.
    if (names_hook(argc, argv) && (refused || !dynamic_cast<const CLI::Success*>(&e))) {
      (void)fail(one_line(refused ? *refused : what_went_wrong(app, e, given)) + " (see 'zol hook --help')");
      return OK;
    }
    if (refused) return finish(app, CLI::ArgumentMismatch(*refused, CLI::ExitCodes::ArgumentMismatch));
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
