#pragma once
// The registry's database itself, for the library and its tests: a
// connection is a private type, so this is not installed.

#include <expected>
#include <filesystem>

#include <zol/registry.hpp>

#include "common/db.hpp"

namespace zol::registry {

// {owlery}/.registry with its agents table; never creates the owlery.
std::expected<db::Connection, db::DbError> open_registry(const std::filesystem::path& owlery);

}  // namespace zol::registry
