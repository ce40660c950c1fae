#pragma once
// The registry in {owlery}/.registry: which owl listens at which loopback
// address, from which process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zol/error.hpp>

namespace zol::registry {

// Lookups: every failure, a missing row and a value of the wrong type or
// range are all none, since a sender that finds no address queues instead.
std::optional<std::string> agent_address(std::string_view owl_id, const std::filesystem::path& owlery);
std::optional<std::uint32_t> agent_pid(std::string_view owl_id, const std::filesystem::path& owlery);

// Address and pid read from one row, so that both belong to the same
// registration. None under the rules of agent_address; a pid that
// agent_pid would not give (or a table without the column) is none alone.
struct Registration {
  std::string address;
  std::optional<std::uint32_t> pid;
};
std::optional<Registration> agent_registration(std::string_view owl_id, const std::filesystem::path& owlery);

// One row of the registry as it stands. Texts are read as SQLite casts them
// (bytes kept, never checked for UTF-8); a pid that agent_pid would not
// give, or a table without the column, is none.
struct Agent {
  std::string id;
  std::string address;
  std::optional<std::uint32_t> pid;
  std::string started;
  friend bool operator==(const Agent&, const Agent&) = default;
};
// Every row, ordered by id (bytes). No registry file, or one without the
// agents table, is an empty list, and nothing is created.
[[nodiscard]] std::expected<std::vector<Agent>, Error> list_agents(const std::filesystem::path& owlery);

// Registers the owl at this address and process: one row, put in with
// INSERT OR REPLACE, started at now_rfc3339(). An id that enqueue refuses is
// refused here too (invalid_argument), before anything is touched. Throws
// zol::Stop when the clock reads before 1970.
[[nodiscard]] std::expected<void, Error> register_agent(std::string_view owl_id, std::string_view address,
                                                        std::uint32_t pid, const std::filesystem::path& owlery);

// Deleting an id without a row succeeds.
[[nodiscard]] std::expected<void, Error> delete_agent(std::string_view owl_id, const std::filesystem::path& owlery);
// Deletes the owl's row only while it still holds this address and pid, so
// that an owl that registered again since they were read keeps its row.
// No matching row is a success.
[[nodiscard]] std::expected<void, Error> delete_agent_if(std::string_view owl_id, std::string_view address,
                                                         std::uint32_t pid, const std::filesystem::path& owlery);

// The home's relay (zol relay) registers the owls of other machines at
// listeners of its own, and names its process in {owlery}/.relay while it
// runs. A registration of that process yields to an inbox of the owl here:
// the owl listens on this machine now.
inline constexpr std::string_view RELAY_FILE = ".relay";
// Beside it, what the relay knows of the cluster's owls, for people:
// {"machine": this machine, "owls": {owl: the machine where it listens}}.
inline constexpr std::string_view RELAY_DIRECTORY_FILE = ".relay-directory";
std::optional<std::uint32_t> relay_pid(const std::filesystem::path& owlery);
bool held_by_relay(const Registration& registration, const std::filesystem::path& owlery);

}  // namespace zol::registry
