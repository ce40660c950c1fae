#include "hook_hosts.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "os.hpp"
#include "output.hpp"

namespace zol::cli::hook_hosts {
namespace {

struct Named {
  std::string_view name;
  Kind kind;
  Step step;
};

constexpr std::array<Named, 5> CLAUDE_EVENTS{{
    {"SessionStart", Kind::Context, Step::Session},
    {"UserPromptSubmit", Kind::Context, Step::Prompt},
    {"PostToolUse", Kind::Context, Step::Tool},
    {"Stop", Kind::Stop, Step::Stop},
    {"SubagentStop", Kind::Stop, Step::Stop},
}};
constexpr std::array<Named, 4> GEMINI_EVENTS{{
    {"SessionStart", Kind::Context, Step::Session},
    {"BeforeAgent", Kind::Context, Step::Prompt},
    {"AfterTool", Kind::Context, Step::Tool},
    {"AfterAgent", Kind::Stop, Step::Stop},
}};

// Gemini's events that no other host has; its SessionStart is told by the
// timestamp that each of its events carries.
bool gemini_only(std::string_view name) {
  return name == "BeforeAgent" || name == "AfterAgent" || name == "AfterTool" || name == "BeforeTool" ||
         name == "BeforeModel" || name == "AfterModel" || name == "BeforeToolSelection" || name == "PreCompress";
}

Host detect(const nlohmann::json& json, std::string_view name) {
  const auto has_string = [&json](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string();
  };
  if (gemini_only(name) || has_string("timestamp")) return Host::Gemini;
  if (has_string("turn_id")) return Host::Codex;
  return Host::Claude;
}

std::string for_stderr(std::string_view text) {
  constexpr std::size_t MAX = 200;
  return output::escape_controls(text.substr(0, MAX), false) + (text.size() > MAX ? "..." : "");
}

}  // namespace

std::string_view name_of(Host host) {
  switch (host) {
    case Host::Codex:
      return "codex";
    case Host::Gemini:
      return "gemini";
    case Host::Claude:
      break;
  }
  return "claude";
}

std::optional<Host> host_named(std::string_view name) {
  for (const Host host : {Host::Claude, Host::Codex, Host::Gemini}) {
    if (name_of(host) == name) return host;
  }
  return std::nullopt;
}

std::expected<Event, std::string> read_event(std::string_view input, std::optional<Host> host) {
  const auto json = nlohmann::json::parse(input, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("the hook's input is not a JSON object");
  const auto name = json.find("hook_event_name");
  if (name == json.end() || !name->is_string()) return std::unexpected("the hook's input has no hook_event_name");
  Event event;
  event.name = name->get<std::string>();
  event.host = host ? *host : detect(json, event.name);
  const std::span<const Named> events =
      event.host == Host::Gemini ? std::span<const Named>(GEMINI_EVENTS) : std::span<const Named>(CLAUDE_EVENTS);
  const auto known = std::ranges::find(events, std::string_view(event.name), &Named::name);
  if (known == events.end()) {
    return std::unexpected(
        "no answer for the hook event '" + for_stderr(event.name) +
        (event.host == Host::Gemini
             ? "' (zol hook --host gemini answers SessionStart, BeforeAgent, AfterTool and AfterAgent)"
             : "' (zol hook answers SessionStart, UserPromptSubmit, PostToolUse, Stop and "
               "SubagentStop)"));
  }
  event.kind = known->kind;
  event.step = known->step;
  const auto active = json.find("stop_hook_active");
  event.stop_hook_active = active != json.end() && active->is_boolean() && active->get<bool>();
  // Ids are the host's; what is kept of one is bounded.
  const auto text_of = [&json](const char* key) {
    constexpr std::size_t MAX = 256;
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>().substr(0, MAX) : std::string();
  };
  // A turn is claude's prompt_id, codex's turn_id; gemini names none, and
  // its session's stops are one run until a stop that follows no block.
  event.turn = {.session = text_of("session_id"),
                .agent = text_of("agent_id"),
                .prompt = text_of(event.host == Host::Codex ? "turn_id" : "prompt_id")};
  event.tool = text_of("tool_name");
  return event;
}

std::string answer_for(const Event& event, const std::string& block) {
  nlohmann::ordered_json answer;
  if (event.kind == Kind::Stop) {
    // Gemini reads "block" as "deny", the word its AfterAgent documents.
    answer["decision"] = event.host == Host::Gemini ? "deny" : "block";
    answer["reason"] = block;
  } else {
    answer["hookSpecificOutput"]["hookEventName"] = event.name;
    answer["hookSpecificOutput"]["additionalContext"] = block;
  }
  return output::json_line(answer);
}

Limits limits_of(Host host) {
  // Codex hands a hook's text to the model whole up to 10,000 characters
  // (its additionalContextLimit) and cuts a longer one in the middle; the
  // bodies, with up to 20 header lines and the block's own, stay within.
  if (host == Host::Codex) return {.body = std::size_t{4} << 10, .block = std::size_t{6} << 10};
  return {.body = std::size_t{8} << 10, .block = std::size_t{32} << 10};
}

StopCap stop_cap_of(Host host) {
  switch (host) {
    case Host::Claude:
      return {.counted = true,
              .cap = stop_count::block_cap(os::environment(stop_count::CAP_VARIABLE)),
              .where = stop_count::CAP_VARIABLE};
    case Host::Gemini:
      // Each AfterAgent block goes on in one of the prompt's 100 turns, and
      // the host may take one more of them itself before the next stop
      // (its next-speaker check): the hook stops at half, where the host's
      // count is below the cap whatever it did.
      return {.counted = true, .cap = 49, .where = {}};
    case Host::Codex:
      break;
  }
  return {};
}

bool prompt_forgets_count(Host host) {
  // Gemini runs BeforeAgent again for the text of each AfterAgent block.
  return host != Host::Gemini;
}

bool tool_restarts_count(const Event& event) {
  return event.host != Host::Claude || stop_count::tool_restarts_count(event.tool);
}

}  // namespace zol::cli::hook_hosts
