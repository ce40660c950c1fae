#pragma once
// The spool's database itself, for the library and its tests: a connection
// is a private type, so this is not installed.

#include <expected>
#include <filesystem>

#include <zol/spool.hpp>

#include "common/db.hpp"

namespace zol::spool {

// {perch}/spool.db with its messages table, creating the perch when needed.
std::expected<db::Connection, db::DbError> open_spool(const std::filesystem::path& perch);

}  // namespace zol::spool
