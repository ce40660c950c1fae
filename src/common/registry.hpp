#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/db.hpp"

namespace zol::registry {

// {owlery}/.registry with its agents table; never creates the owlery.
std::expected<db::Connection, db::DbError> open_registry(const std::filesystem::path& owlery);

// Lookups: every failure, a missing row and a value of the wrong type or
// range are all none.
std::optional<std::string> agent_address(std::string_view owl_id, const std::filesystem::path& owlery);
std::optional<std::uint32_t> agent_pid(std::string_view owl_id, const std::filesystem::path& owlery);

// Deleting an id without a row succeeds.
std::expected<void, db::DbError> delete_agent(std::string_view owl_id, const std::filesystem::path& owlery);

}  // namespace zol::registry
