#pragma once
// The registry's database itself, for the library and its tests: a
// connection is a private type, so this is not installed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <zol/registry.hpp>

#include "common/db.hpp"
#include "common/owl_id.hpp"

namespace zol::registry {

// {owlery}/.registry with its agents table; never creates the owlery.
std::expected<db::Connection, Error> open_registry(const std::filesystem::path& owlery);

// register_agent for an id already checked.
std::expected<void, Error> register_agent(const OwlId& owl_id, std::string_view address, std::uint32_t pid,
                                          const std::filesystem::path& owlery);

// register_agent, unless the owl's row names another registration for which
// `listens` is true: that row stays then, and the answer is false. The look
// and the write are one transaction, so that a registration made meanwhile
// is judged, not overwritten. True when the row is this address and pid's.
std::expected<bool, Error> register_agent_unless(const OwlId& owl_id, std::string_view address, std::uint32_t pid,
                                                 const std::filesystem::path& owlery,
                                                 bool (*listens)(const Registration&));

// Deletes every registration at this address, whichever owl it names: an
// inbox that now listens there knows they are stale.
std::expected<void, Error> delete_agents_at(std::string_view address, const std::filesystem::path& owlery);

}  // namespace zol::registry
