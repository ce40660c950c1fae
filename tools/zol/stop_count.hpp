#pragma once
// How many times in a row the host's model was kept from ending its turn.
// A host ends the turn itself after so many Stop blocks in a row and drops
// the last block's text, so a hook must not hand over messages then: they
// would be taken and never seen. The count is the hook's own, kept in a
// small file in the owl's perch between the hook's runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zol::cli::stop_count {

// The variable in which the host reads its cap.
inline constexpr const char* CAP_VARIABLE = "CLAUDE_CODE_STOP_HOOK_BLOCK_CAP";

// How many Stop blocks in a row the host lets through, read from the
// variable's value as the host reads it: the decimal number it starts with
// (after blanks and a sign), rounded down; 8 when it is not set, starts
// with no number or the number is too large; none (no cap) below 1.
std::optional<std::uint64_t> block_cap(std::optional<std::string_view> value);

// Whose stops are counted: the host's session, the agent in it (empty for
// the main one) and the prompt that the turn answers, each as the event
// gave it (empty when it gave none).
struct Turn {
  std::string session;
  std::string agent;
  std::string prompt;
  friend bool operator==(const Turn&, const Turn&) = default;
};

// The stops of a turn in a row so far, and whose they are.
struct Record {
  Turn turn;
  std::uint64_t stops = 0;
};

// The count's file in the owl's perch: one for the main agent, one for a
// subagent, so that the two do not overwrite each other's count.
std::filesystem::path file_in(const std::filesystem::path& perch, const Turn& turn);

// The record in the file; none when there is none or it cannot be read.
std::optional<Record> load(const std::filesystem::path& file);
// Replaces the file whole (a reader sees the old record or the new one);
// the file is its owner's alone.
std::error_code save(const std::filesystem::path& file, const Record& record);
// Removes the file; nothing there is no error.
void forget(const std::filesystem::path& file);

// The Stop event's place in its turn's run of stops, 1 for the first: a
// stop that the host says follows no block starts a run; one that follows a
// block continues the run recorded for the same turn. None when the record
// is not this turn's (another session's, another prompt's, lost): the count
// is unknown then.
std::optional<std::uint64_t> stop_in_run(const std::optional<Record>& before, const Turn& turn, bool stop_hook_active);

// Whether the host restarts its count after this tool: every tool does, but
// its goal tools.
bool tool_restarts_count(std::string_view tool_name);

}  // namespace zol::cli::stop_count
