#pragma once
// The agent hosts whose hook events zol hook reads and answers. The core
// (which messages, leases, the block, acking) is hook.cpp's; what differs
// from host to host is here: the event's name and fields, the answer's
// shape, how big an answer the host takes whole, and its cap on stop
// blocks.
//
// host    event (file)                 kind     answer with messages waiting
// claude  SessionStart                 context  {"hookSpecificOutput":{"hookEventName":E,"additionalContext":B}}
//         UserPromptSubmit             context  the same
//         PostToolUse (matcher "*")    context  the same
//         Stop, SubagentStop           stop     {"decision":"block","reason":B}
//         (.claude/settings.json)
// codex   SessionStart                 context  {"hookSpecificOutput":{"hookEventName":E,"additionalContext":B}}
//         UserPromptSubmit             context  the same
//         PostToolUse (matcher "*")    context  the same
//         Stop, SubagentStop           stop     {"decision":"block","reason":B}
//         (.codex/hooks.json; its events carry turn_id)
// gemini  SessionStart                 context  {"hookSpecificOutput":{"hookEventName":E,"additionalContext":B}}
//         BeforeAgent                  context  the same
//         AfterTool (matcher ".*")     context  the same
//         AfterAgent                   stop     {"decision":"deny","reason":B}
//         (.gemini/settings.json; its events carry timestamp)
// With nothing waiting (or a stop that may end): nothing on standard output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "stop_count.hpp"

namespace zol::cli::hook_hosts {

enum class Host { Claude, Codex, Gemini };

// "claude", "codex", "gemini".
std::string_view name_of(Host host);
std::optional<Host> host_named(std::string_view name);

enum class Kind { Context, Stop };
// What the event is to the core, whatever the host calls it.
enum class Step { Session, Prompt, Tool, Stop };

struct Event {
  Host host = Host::Claude;
  std::string name;
  Kind kind = Kind::Context;
  Step step = Step::Session;
  bool stop_hook_active = false;
  stop_count::Turn turn;
  std::string tool;  // the tool event's
};

// The event in the hook's input. Without a host, the host is the one whose
// shape the event has: gemini's events carry "timestamp" (and gemini's own
// event names), codex's "turn_id"; any other is claude's.
std::expected<Event, std::string> read_event(std::string_view input, std::optional<Host> host);

// The one line the host reads, the block in it.
std::string answer_for(const Event& event, const std::string& block);

// What one answer shows at most (bytes of bodies), and how many messages.
struct Limits {
  std::size_t body = 0;
  std::size_t block = 0;
};
Limits limits_of(Host host);

// How the host caps stop blocks in a row. counted: the hook counts them
// (a host without a cap lets a worker go on for ever, and nothing is
// counted); cap: the blocks the model still reads, none for no cap;
// where: how the note names the cap.
struct StopCap {
  bool counted = false;
  std::optional<std::uint64_t> cap;
  std::string where;
};
StopCap stop_cap_of(Host host);

// Whether a prompt starts the count again (a host that runs its prompt
// event again when a stop block goes on does not), and whether a tool event
// for this tool does.
bool prompt_forgets_count(Host host);
bool tool_restarts_count(const Event& event);

}  // namespace zol::cli::hook_hosts
