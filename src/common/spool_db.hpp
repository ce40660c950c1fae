#pragma once
// The spool's database itself, for the library and its tests: a connection
// is a private type, so this is not installed.

#include <expected>
#include <filesystem>
#include <string_view>

#include <zol/spool.hpp>

#include "common/db.hpp"

namespace zol::spool {

// The owl's perch, created when missing, under the rules enqueue keeps: an
// id whose perch would not be a plain directory of its own inside the
// owlery is refused (invalid_argument) before anything is touched.
std::expected<std::filesystem::path, db::DbError> make_perch(std::string_view owl_id);

// {perch}/spool.db with its messages table, creating the perch when needed.
std::expected<db::Connection, db::DbError> open_spool(const std::filesystem::path& perch);

}  // namespace zol::spool
