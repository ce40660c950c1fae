// zol setup: writes an owl's MCP server, hooks and tool permission into an
// agent host's own project files, merged with what the user has there, and
// takes exactly those entries out again with --remove.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "host_files.hpp"
#include "os.hpp"
#include "output.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace zol::cli {
namespace {

using hosts::Host;

// The host and owl stay plain text here; run_setup checks them, because --owl is needed only when
// not removing.
struct SetupArgs {
  std::string host;
  std::string owl;
  std::string project;
  bool dry_run = false;
  bool remove = false;
  std::optional<int> wait;
};

// What the entries are built from. With --remove the owl may be empty, since own_server and
// own_group know zol's entries by their shape and not by the owl in them.
struct Wanted {
  Host host;
  std::string owl;
  std::string zol;                  // this program, absolute
  std::optional<std::string> home;  // ZOL_HOME, when set
  std::optional<int> wait;          // the stop's wait for mail, in seconds
};

// The planned change to one file. Equal sides mean there is nothing to do, which includes none on
// both sides: a file that is not there and stays away.
struct Edit {
  fs::path path;
  std::optional<std::string> before;  // none: the file is not there
  std::optional<std::string> after;   // none: the file goes (or stays away)
};

// Stops the command with a message for the user. Thrown while the edits are planned, it ends the
// run before a file is touched; thrown while writing, it ends the run at the file that failed.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An empty file is not the same as none: its text is "", which parse_object refuses as invalid
// JSON. Binary mode keeps the line endings, so that comparing and rewriting work on the file's
// real bytes.
std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refused("could not read " + output::path_text(path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The indent the file uses, so that a rewritten file keeps its look.
std::pair<int, char> indent_of(std::string_view text) {
  // Only the second line is looked at: in an object laid out over several lines it holds the first
  // member, one level deep. A file starting "{", newline, four spaces gives {4, ' '}.
  const auto line = text.find('\n');
  if (line == std::string_view::npos || line + 1 >= text.size()) return {2, ' '};
  const char c = text[line + 1];
  if (c == '\t') return {1, '\t'};
  int n = 0;
  while (line + 1 + n < text.size() && text[line + 1 + n] == ' ') ++n;
  // No spaces at all, as when the second line is blank or a lone "}", falls back to two.
  return {n > 0 ? n : 2, ' '};
}

// Parses strictly first. Only when that fails is the text tried again with comments allowed, to
// pick the message that tells the user what to do.
Json parse_object(const fs::path& path, const std::string& text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error&) {
    bool with_comments = false;
    try {
      // The last argument makes the parser skip comments. The result answers one question and is
      // thrown away, since writing it back would lose the comments.
      const Json stripped = Json::parse(text, nullptr, true, true);
      with_comments = stripped.is_object();
    } catch (const Json::parse_error&) {
    }
    if (with_comments) {
      throw Refused(output::path_text(path) +
                    " has comments, which a rewrite would lose; add zol's entries by hand (zol setup --dry-run shows "
                    "them) or take the comments out");
    }
    throw Refused(output::path_text(path) + " is not valid JSON; fix it or move it away, then run zol setup again");
  }
  if (!value.is_object()) throw Refused(output::path_text(path) + " does not hold a JSON object; left as it is");
  return value;
}

std::string dump(const Json& value, const std::optional<std::string>& before) {
  // A file all on one line stays on one line.
  const auto line_end = before ? before->find('\n') : 0;
  // Compact means no newline, or one that is the last character: {"a":1} and a newline make 8
  // characters with the newline at 7, and 7 + 1 is the size.
  const bool compact = before && (line_end == std::string::npos || line_end + 1 == before->size());
  // A width of -1 is the JSON library's way to write everything on one line; a new file gets two
  // spaces.
  const auto [width, ch] = compact  ? std::pair<int, char>{-1, ' '}
                           : before ? indent_of(*before)
                                    : std::pair<int, char>{2, ' '};
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the default handler would throw.
  std::string text = value.dump(width, ch, false, Json::error_handler_t::replace);
  // A new file ends with a newline; an existing one keeps the ending it had.
  if (!before || before->ends_with('\n')) text += '\n';
  return text;
}

// The object at `key`, made when missing; refused when it is something else.
Json& object_at(Json& parent, const char* key, const fs::path& path) {
  // This JSON type keeps its members in a vector, so adding a key can move the others. References
  // into the same parent taken before this call must be taken again.
  if (!parent.contains(key)) parent[key] = Json::object();
  Json& member = parent[key];
  if (!member.is_object()) throw Refused(output::path_text(path) + ": \"" + key + "\" is not an object; left as it is");
  return member;
}

// The env carries the owl and the home to the server, so it does not depend on what the host's own
// environment holds.
Json server_entry(const Wanted& want) {
  Json entry = Json::object();
  if (want.host == Host::Claude) entry["type"] = "stdio";
  entry["command"] = want.zol;
  entry["args"] = Json::array({"mcp"});
  Json env = Json::object();
  env["ZOL_OWL"] = want.owl;
  if (want.home) env["ZOL_HOME"] = *want.home;
  entry["env"] = env;
  // Gemini's own switch for running the server's tools without asking.
  if (want.host == Host::Gemini) entry["trust"] = true;
  return entry;
}

// A server entry setup wrote: it runs a zol as `zol mcp`.
bool own_server(const Json& entry) {
  // The type checks come first because the file is the user's: the entry may be any JSON value.
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  // The separator before the name keeps a program such as /usr/bin/notzol out. A bare "zol" does
  // not count either, as setup writes the full path.
  const bool zol = command.ends_with("/zol") || command.ends_with("\\zol") || command.ends_with("/zol.exe") ||
                   command.ends_with("\\zol.exe");
  // The arguments must be exactly ["mcp"]. With one more, or with none, the entry is taken as the
  // user's own and --remove leaves it.
  return zol && entry.value("args", Json()) == Json::array({"mcp"});
}

// A group is zol's when it holds exactly one hook, a command that hosts::own_hook_command
// recognises. Once the user adds a second hook to it, the group counts as theirs and is kept
// whole.
bool own_group(const Json& group) {
  if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array() || group["hooks"].size() != 1)
    return false;
  const Json& hook = group["hooks"][0];
  if (!hook.is_object() || hook.value("type", "") != "command" || !hook.contains("command") ||
      !hook["command"].is_string())
    return false;
  return hosts::own_hook_command(hook["command"].get<std::string>()).has_value();
}

Json group_for(const hosts::HookEntry& entry) {
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = entry.command;
  if (entry.rewake) {
    hook["async"] = true;
    hook["asyncRewake"] = true;
  }
  // Without a timeout the key is left out, and the host's own default holds.
  if (entry.timeout) hook["timeout"] = *entry.timeout;
  Json group = Json::object();
  group["hooks"] = Json::array({hook});
  return group;
}

// Takes zol's groups out of each event and, unless removing, puts the
// wanted ones where the first of them stood (else at the end).
void merge_hooks(Json& root, const std::vector<hosts::HookEntry>& wanted, bool remove, const fs::path& path) {
  // object_at makes what is missing, so a removal has to look first or it would add an empty
  // "hooks".
  if (remove && !root.contains("hooks")) return;
  Json& hooks = object_at(root, "hooks", path);
  // The events in the order they first appear, each once, however many entries it has. Events not
  // named here are not looked at, so zol's groups under an event that hook_entries stops naming
  // would stay in the file.
  std::vector<std::string> events;
  for (const auto& entry : wanted) {
    if (std::find(events.begin(), events.end(), entry.event) == events.end()) events.push_back(entry.event);
  }
  for (const auto& event : events) {
    if (remove && !hooks.contains(event)) continue;
    if (!hooks.contains(event)) hooks[event] = Json::array();
    Json& groups = hooks[event];
    if (!groups.is_array()) {
      throw Refused(output::path_text(path) + ": hooks." + event + " is not a list; left as it is");
    }
    Json kept = Json::array();
    // Where zol's first group stood, counted among the groups kept. From [A, zol, B] kept becomes
    // [A, B] and at is 1, so the new groups go between A and B again and a second run changes
    // nothing.
    std::optional<std::size_t> at;
    for (const auto& group : groups) {
      if (own_group(group)) {
        if (!at) at = kept.size();
      } else {
        kept.push_back(group);
      }
    }
    // Noted before groups is replaced: it tells a list that this run emptied from one the user had
    // left empty.
    const bool had = !groups.empty();
    if (!remove) {
      Json ours = Json::array();
      for (const auto& entry : wanted) {
        if (entry.event == event) ours.push_back(group_for(entry));
      }
      // With no earlier group of zol's this is the size of kept, which the loop does not reach, so
      // the groups are added after it.
      const std::size_t where = at.value_or(kept.size());
      Json merged = Json::array();
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i == where)
          for (const auto& g : ours) merged.push_back(g);
        merged.push_back(kept[i]);
      }
      // This also covers zol's group having been last: [A, zol] gives at 1 with one group kept.
      if (where >= kept.size())
        for (const auto& g : ours) merged.push_back(g);
      kept = std::move(merged);
    }
    if (kept.empty() && had) {
      // groups refers into hooks and is dead after this erase, so nothing below may use it.
      hooks.erase(event);
    } else {
      groups = std::move(kept);
    }
  }
  // Taking out the emptied object as well lets a file that held only zol's entries end as an empty
  // root, which edit_json turns into removing the file.
  if (hooks.empty()) root.erase("hooks");
}

void merge_server(Json& root, const Wanted& want, bool remove, const fs::path& path) {
  if (remove) {
    if (!root.contains("mcpServers")) return;
    Json& servers = object_at(root, "mcpServers", path);
    // The name alone is not enough to remove an entry: one under the same name that runs something
    // else stays.
    if (servers.contains(hosts::SERVER) && own_server(servers[hosts::SERVER])) {
      servers.erase(hosts::SERVER);
      if (servers.empty()) root.erase("mcpServers");
    }
    return;
  }
  // Replaces the whole entry, so a new owl, home or program path leaves nothing of the old one
  // behind.
  object_at(root, "mcpServers", path)[hosts::SERVER] = server_entry(want);
}

// Used for claude only. The rule sits in a list the user shares, so it is added once at the end
// and taken out by its exact text.
void merge_permission(Json& root, bool remove, const fs::path& path) {
  if (remove && !root.contains("permissions")) return;
  Json& permissions = object_at(root, "permissions", path);
  if (!permissions.contains("allow")) {
    if (remove) return;
    permissions["allow"] = Json::array();
  }
  Json& allow = permissions["allow"];
  if (!allow.is_array()) throw Refused(output::path_text(path) + ": permissions.allow is not a list; left as it is");
  const Json rule = std::string(hosts::CLAUDE_ALLOW);
  const auto found = std::find(allow.begin(), allow.end(), rule);
  if (remove) {
    // Returning here leaves empty lists and objects alone when the rule was not in them.
    if (found == allow.end()) return;
    allow.erase(found);
    // Emptied containers go from the inside out: permissions can only be found empty once allow
    // has left it.
    if (allow.empty()) permissions.erase("allow");
    if (permissions.empty()) root.erase("permissions");
  } else if (found == allow.end()) {
    allow.push_back(rule);
  }
}

// The new text of a JSON file; its old text unchanged when nothing in it
// changes, and none when nothing is left in a file that holds only zol's.
std::optional<std::string> edit_json(const hosts::HostFile& file, const std::optional<std::string>& before,
                                     const Wanted& want, bool remove) {
  // With no file there is nothing to take out; none on both sides counts as unchanged.
  if (!before && remove) return std::nullopt;
  Json root = before ? parse_object(file.path, *before) : Json::object();
  const Json original = root;
  // A file may hold the server, the hooks or both, so each test rules out only the files that hold
  // just the other kind.
  if (file.holds != hosts::Holds::Hooks) merge_server(root, want, remove, file.path);
  if (file.holds != hosts::Holds::Mcp) {
    merge_hooks(root, hosts::hook_entries(want.host, want.zol, want.owl, want.wait), remove, file.path);
    if (want.host == Host::Claude) merge_permission(root, remove, file.path);
  }
  // Compares values and returns the old text itself, not a fresh dump. Spacing that dump would
  // write differently thus does not turn into a change.
  if (root == original) return before;
  // A file that held a bare {} before the run does not get here, because it equals its original.
  if (remove && root.empty()) return std::nullopt;
  return dump(root, before);
}

// Written as text, so that edit_toml can splice it in and leave the user's comments and layout
// around it alone.
std::string toml_block(const Wanted& want) {
  std::string block = "[mcp_servers.zol]\ncommand = " + hosts::toml::quoted(want.zol) +
                      "\nargs = [\"mcp\"]\n"
                      "default_tools_approval_mode = \"approve\"\n\n"
                      "[mcp_servers.zol.env]\nZOL_OWL = " +
                      hosts::toml::quoted(want.owl) + "\n";
  // Has to follow ZOL_OWL directly, while the env table is still the open one; after another
  // header it would belong to that table.
  if (want.home) block += "ZOL_HOME = " + hosts::toml::quoted(*want.home) + "\n";
  return block;
}

// Works on the text and not on a parsed value. The whole text is checked first, since the offsets
// used below mean something only in valid TOML.
std::optional<std::string> edit_toml(const hosts::HostFile& file, const std::optional<std::string>& before,
                                     const Wanted& want, bool remove) {
  if (!before && remove) return std::nullopt;
  std::string text = before.value_or("");
  if (auto broken = hosts::toml::check(text)) {
    throw Refused(output::path_text(file.path) + " is not valid TOML (" + *broken +
                  "); fix it or move it away, then run zol setup again");
  }
  const auto tables = hosts::toml::server_tables(text);
  // TOML does not let a table header extend an inline table, so adding the block there would make
  // the file invalid.
  if (tables.other_form) {
    throw Refused(output::path_text(file.path) +
                  " sets mcp_servers in a form zol setup does not edit (an inline table or dotted keys); write "
                  "[mcp_servers.zol] as a table of its own, or edit it by hand");
  }
  if (remove) {
    const auto values = hosts::toml::server_values(text);
    const bool own =
        values.command && values.args_mcp && (values.command->ends_with("zol") || values.command->ends_with("zol.exe"));
    // Tables under this name that do not run zol with mcp are the user's own, and the file stays
    // as it is.
    if (tables.runs.empty() || !own) return before;
    // From the last run to the first: an erase shifts what comes after it, so the offsets of the
    // earlier runs stay right.
    for (auto run = tables.runs.rbegin(); run != tables.runs.rend(); ++run) {
      // For "a = 1", two newlines and a run beginning at 7, the characters at 5 and 6 are both
      // newlines. The erase then starts at 6 and leaves "a = 1" with its own newline.
      std::size_t begin = run->begin;
      // The blank line setup put before the tables goes with them.
      if (begin >= 2 && text[begin - 1] == '\n' && text[begin - 2] == '\n') --begin;
      text.erase(begin, run->end - begin);
    }
    // Nothing but blanks left means the file held only zol's tables, so it goes.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return text;
  }
  const std::string block = toml_block(want);
  if (tables.runs.empty()) {
    if (!text.empty()) {
      // First ends an unfinished last line, then adds the blank line that a removal takes away
      // again. An empty file gets neither.
      if (!text.ends_with('\n')) text += '\n';
      text += '\n';
    }
    return text + block;
  }
  for (auto run = tables.runs.rbegin(); run != tables.runs.rend(); ++run) {
    // The element before rend() is the first run in the file. It takes the new block, and the
    // other runs are cut, so tables that stood apart end up together in the first one's place.
    text.replace(run->begin, run->end - run->begin, run == std::prev(tables.runs.rend()) ? block : "");
  }
  return text;
}

// A final newline makes no extra line, so texts that differ only there give the same lines and
// diff shows no change between them.
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    lines.emplace_back(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
  }
  return lines;
}

// The change as lines taken out (-) and put in (+), with the lines around
// them ( ), for --dry-run.
std::string diff(const Edit& edit) {
  const auto a = lines_of(edit.before);
  const auto b = lines_of(edit.after);
  std::string out = "--- " + (edit.before ? output::path_text(edit.path) : std::string("(no file)")) + "\n+++ " +
                    (edit.after ? output::path_text(edit.path) : std::string("(file removed)")) + "\n";
  const std::size_t n = a.size(), m = b.size();
  // common[i][j] is the length of the longest common run of lines, gaps allowed, between a from i
  // on and b from j on. The extra row and column stay 0 and stand for the end of a text.
  std::vector<std::vector<std::uint32_t>> common(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  // Filled from the end, because each cell needs the ones below it and to its right.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::string> rows;
  std::size_t i = 0, j = 0;
  // Walks from the start, keeping equal lines and else taking the side that leaves more in common.
  // Ties put in before taking out: a, b turned into a, c gives " a", "+c", "-b".
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      rows.push_back(" " + a[i]);
      ++i, ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      rows.push_back("+" + b[j++]);
    } else {
      rows.push_back("-" + a[i++]);
    }
  }
  // Three lines of context around each change.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    bool near = false;
    // Looks three rows to each side: for k = 5 that is rows 2 to 8. A row's first character tells
    // its kind, and the test on k keeps the unsigned subtraction from wrapping.
    for (std::size_t d = (k >= 3 ? k - 3 : 0); d < std::min(rows.size(), k + 4) && !near; ++d) near = rows[d][0] != ' ';
    if (near) out += rows[k] + "\n";
  }
  return out;
}

// Writes a temporary file beside the target and renames it over. In the same folder the rename
// stays within one file system and replaces the file in one step, so a host reading meanwhile sees
// the old text or the new one, not half of it.
void write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Refused("could not create " + output::path_text(path.parent_path()) + ": " + ec.message());
  fs::path temp = path;
  // += adds to the file name, where / would add a path component. The process id keeps two runs at
  // the same time off each other's file.
  temp += ".zol-" + std::to_string(os::process_id()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so a full disk may show only here; the stream is
    // tested after it.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      throw Refused("could not write " + output::path_text(temp));
    }
  }
  // The file keeps its mode: a private settings file stays private.
  if (fs::exists(path, ec)) {
    // The mode is set on the temporary file before the rename, so the new text does not appear at
    // the target with wider permissions first.
    const auto perms = fs::status(path, ec).permissions();
    if (!ec) fs::permissions(temp, perms, fs::perm_options::replace, ec);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    // A code of its own for the clean-up, so that ec still holds the reason the rename failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw Refused("could not replace " + output::path_text(path) + ": " + ec.message());
  }
}

// The top of the git work tree the folder is in, if any.
std::optional<fs::path> git_top(const fs::path& dir) {
  std::error_code ec;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    // Tests for existence and not for a folder: in a linked work tree .git is a plain file.
    if (fs::exists(at / ".git", ec)) return at;
    // The parent of a root is the root itself, so without this the loop would not end.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// Writing the files is not enough, as each host first wants the user's trust. This is the text
// that says how to give it.
std::string what_the_host_asks(Host host, const fs::path& project) {
  const std::string dir = output::path_text(project);
  switch (host) {
    case Host::Claude:
      return "claude asks at its next start in " + dir +
             " whether to use the MCP servers of .mcp.json: choose to use zol. Its hooks and the permission in "
             ".claude/settings.json count once you trust the folder when claude asks.\n";
    case Host::Codex: {
      std::string asks = "codex reads .codex/config.toml and .codex/hooks.json only in a trusted project: trust " +
                         dir + " when codex asks, then review and trust zol's hooks with /hooks.\n";
      // Seen in codex: a project's config.toml counts in any folder of the
      // work tree, its hooks.json only at the top.
      if (const auto top = git_top(project); top && *top != project) {
        const std::string at = output::path_text(*top);
        asks += "codex reads a project's hooks only at the top of its git work tree, " + at +
                ": run zol setup codex --project " + at + " for zol's hooks to run.\n";
      }
      return asks;
    }
    case Host::Gemini:
      return "gemini applies .gemini/settings.json only in a trusted folder: trust " + dir +
             " when gemini asks (or with /permissions).\n";
  }
  return {};
}

// Checks the arguments, plans the edits in memory, then writes or shows them. A refusal while
// planning changes nothing. One while writing can come after other files were written, so the
// lines about those are printed before the error.
int run_setup(const SetupArgs& args) {
  const auto host = hosts::host_named(args.host);
  if (!host) return fail("unknown host '" + args.host + "': give claude, codex or gemini");
  if (!args.remove && args.owl.empty()) return fail("--owl ID is required: the owl this project's sessions speak as");
  if (!args.remove && !hosts::setup_safe_owl(args.owl)) {
    return fail("owl id '" + args.owl + "' cannot stand in a hook command: use letters, digits, '.', '_' and '-'");
  }
  const auto self = os::own_executable();
  if (!self) return fail("could not find the path of the running zol");
  const std::string zol = output::path_text(*self);
  // The path stands in double quotes in the hook commands, and inside those a shell still gives
  // these three characters a meaning. Spaces are no trouble.
  if (zol.find('"') != std::string::npos || zol.find('$') != std::string::npos || zol.find('`') != std::string::npos) {
    return fail("the path of this zol (" + zol + ") cannot stand quoted in a hook command; install it elsewhere");
  }
  std::error_code ec;
  const fs::path project =
      fs::absolute(args.project.empty() ? fs::current_path(ec) : hosts::utf8_path(args.project), ec).lexically_normal();
  if (ec || !fs::is_directory(project, ec)) return fail("no project folder at " + output::path_text(project));
  Wanted want{*host, args.owl, zol, std::nullopt, args.wait};
  // An empty ZOL_HOME counts as not set. A relative one is made absolute, since the host may start
  // the server from another folder.
  if (auto home = os::environment("ZOL_HOME"); home && !home->empty()) {
    want.home = output::path_text(fs::absolute(hosts::utf8_path(*home), ec).lexically_normal());
  }

  std::vector<Edit> edits;
  try {
    // Every file is read and checked before any is written.
    for (const auto& file : hosts::project_files(*host, project)) {
      Edit edit{file.path, read_file(file.path), std::nullopt};
      edit.after = file.format == hosts::Format::Json ? edit_json(file, edit.before, want, args.remove)
                                                      : edit_toml(file, edit.before, want, args.remove);
      edits.push_back(std::move(edit));
    }
  } catch (const Refused& refused) {
    return fail(std::string(refused.what()) + "; nothing was written");
  }

  std::string out;
  bool changes = false;
  for (const auto& edit : edits) {
    const std::string path = output::path_text(edit.path);
    // Compares the optionals whole, so a file that was missing and stays missing counts as
    // unchanged too.
    if (edit.before == edit.after) {
      out += (args.remove ? "nothing of zol's in " : "unchanged: ") + path + "\n";
      continue;
    }
    changes = true;
    if (args.dry_run) {
      out += diff(edit);
      continue;
    }
    try {
      // No text after the edit means that the file goes, not that it becomes empty.
      if (edit.after) {
        write_atomically(edit.path, *edit.after);
      } else {
        fs::remove(edit.path, ec);
        if (ec) throw Refused("could not remove " + path + ": " + ec.message());
      }
    } catch (const Refused& refused) {
      (void)os::write_out(out);
      return fail(refused.what());
    }
    out += std::string(edit.after ? (args.remove ? "took zol out of " : "wrote ") : "removed (it held only zol's): ") +
           path + "\n";
  }
  if (args.dry_run) out += changes ? "(dry run: nothing was written)\n" : "(dry run: nothing would change)\n";
  if (!args.remove && !args.dry_run) {
    out += what_the_host_asks(*host, project);
    // The server's entry names the home; the hooks run with the host's
    // environment.
    if (want.home)
      out += "start the host with ZOL_HOME=" + *want.home + " set, so that its hooks read this home too.\n";
  }
  if (auto written = os::write_out(out); !written) return fail(write_failed(written.error()));
  return OK;
}

}  // namespace

// The parse only fills args and stores the work in program.run. The lambdas share args, which
// therefore live until the run.
void add_setup(CLI::App& root, Program& program) {
  auto args = std::make_shared<SetupArgs>();
  CLI::App* setup = root.add_subcommand(
      "setup", "Register an owl's MCP server, hooks and tool permission in an agent host's project files.");
  setup->add_option("HOST", args->host, "claude, codex or gemini")->required();
  setup->add_option("--owl", args->owl, "The owl the host's sessions in this project speak as")->type_name("ID");
  setup->add_option("--project", args->project, "The project folder (default: the current folder)")->type_name("DIR");
  setup->add_flag("--dry-run", args->dry_run, "Show the change to each file and write nothing");
  setup->add_flag("--remove", args->remove, "Take out what zol setup wrote, and nothing else");
  // The longest wait is one day: 24 times 3600 is 86400 seconds. Without the option the value
  // stays none, and hook_entries is given that.
  setup
      ->add_option("--wait", args->wait,
                   "Make the stop wait up to SECONDS for mail and go on with it (a worker's loop; for claude in "
                   "place of the idle-session wake)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 86400));
  setup->footer(
      "Files, in the project folder:\n"
      "  claude  .mcp.json (the server), .claude/settings.json (hooks, permissions.allow mcp__zol__*)\n"
      "  codex   .codex/config.toml ([mcp_servers.zol]), .codex/hooks.json (hooks)\n"
      "  gemini  .gemini/settings.json (the server, trusted, and hooks)\n"
      "Examples:\n"
      "  zol setup claude --owl planner\n"
      "  zol setup codex --owl reviewer --project ~/src/app --dry-run\n"
      "  zol setup gemini --owl worker-1 --wait 600\n"
      "  zol setup gemini --owl helper --remove");
  setup->callback([&program, args] { program.run = [args] { return run_setup(*args); }; });
}

}  // namespace zol::cli
