#pragma once
// What each agent host reads, where, and how zol's own entries in those
// files look: one table for `zol setup`, which writes them, and `zol doctor`,
// which reads them back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zol::cli::hosts {

enum class Host { Claude, Codex, Gemini };
inline constexpr Host ALL_HOSTS[] = {Host::Claude, Host::Codex, Host::Gemini};

std::string_view host_name(Host host);
std::optional<Host> host_named(std::string_view name);

// What part of zol's set-up a file holds.
enum class Holds { Mcp, Hooks, McpAndHooks };
enum class Format { Json, Toml };

struct HostFile {
  std::filesystem::path path;
  Format format;
  Holds holds;
};

// The files of the host's project scope under `project`, and of its user
// scope (HOME, or USERPROFILE on Windows, and the host's own variables:
// CLAUDE_CONFIG_DIR, CODEX_HOME, GEMINI_CLI_HOME). None for the user scope
// when no home is set.
std::vector<HostFile> project_files(Host host, const std::filesystem::path& project);
std::vector<HostFile> user_files(Host host);

// The hook events zol answers in each host, and the command it runs there.
struct HookEntry {
  std::string event;
  std::string command;
  bool rewake = false;               // claude's asynchronous wake of an idle session
  std::optional<long long> timeout;  // in the host's own unit
};
// `wait`: seconds the stop waits for mail (`zol hook --wait`), none for a
// stop that only shows what waits.
std::vector<HookEntry> hook_entries(Host host, std::string_view zol, std::string_view owl,
                                    std::optional<int> wait = std::nullopt);

// A hook command that setup writes, taken apart: the zol it runs and the
// owl; none for any other command, however similar.
struct OwnHook {
  std::string zol;
  std::string owl;
  bool rewake = false;
};
std::optional<OwnHook> own_hook_command(std::string_view command);

// The permission rule claude reads for every tool of the server.
inline constexpr std::string_view CLAUDE_ALLOW = "mcp__zol__*";
// The name the MCP server is registered under in every host.
inline constexpr std::string_view SERVER = "zol";

// Whether an owl id can stand unquoted in a hook command and a file.
bool setup_safe_owl(std::string_view owl);

// UTF-8 text as a path, and back.
std::filesystem::path utf8_path(std::string_view text);

}  // namespace zol::cli::hosts

namespace zol::cli::hosts::toml {

// Where a file goes wrong as TOML (with its line), or none when it reads
// as TOML as far as zol needs: strings, arrays, inline tables, headers and
// key = value lines.
std::optional<std::string> check(std::string_view text);

// The byte range of the [mcp_servers.zol] tables (and their sub-tables),
// as one run; none when the file has none. Set `other_form` when the server
// is written in a way setup does not edit (an inline table, dotted keys).
struct Range {
  std::size_t begin = 0, end = 0;
};
struct ServerTables {
  std::vector<Range> runs;
  bool other_form = false;
};
ServerTables server_tables(std::string_view text);

// The simple string values of the zol server's tables: "command",
// "env.ZOL_OWL", "env.ZOL_HOME"; and whether args is exactly ["mcp"].
struct ServerValues {
  std::optional<std::string> command, owl, home;
  bool args_mcp = false;
  std::optional<std::string> approval;
};
ServerValues server_values(std::string_view text);

// A TOML basic string holding `text`.
std::string quoted(std::string_view text);

}  // namespace zol::cli::hosts::toml
