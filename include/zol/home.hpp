#pragma once
// Where the owl post keeps its files: the home, the owlery inside it, and
// each owl's perch; and what an owl id's ending says about the owl.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::home {

// The home, from ZOL_HOME or else the default home; created when nothing
// exists there. Every call resolves it again. Throws zol::Stop when it can
// neither be found nor created, and when home_refusal() refuses it.
std::filesystem::path home_dir();
// Windows: %LOCALAPPDATA%\zol, else %USERPROFILE%\AppData\Local\zol.
// Elsewhere: $XDG_DATA_HOME/zol when that is absolute, else $HOME/.local/share/zol.
// Throws zol::Stop when the variables it needs are not set, and, naming it,
// when one it reads is set but not valid Unicode.
std::filesystem::path default_home_dir();

enum class HomeSource { ZolHome, Default };
struct HomeLocation {
  std::filesystem::path path;
  HomeSource source;
};
// Where home_dir() finds the home, and why: ZOL_HOME when it is set and not
// empty, else the default rule. Nothing is created or checked on disk.
// Throws zol::Stop where default_home_dir() does, and when ZOL_HOME is set
// but not valid Unicode (never the next rule's home then).
HomeLocation locate_home();

// Why Windows cannot hold the home as written, naming the part of its path
// that it would change or refuse (a trailing dot or blank, a device name
// such as CON or COM1 with or without an extension, a character such as <
// or |), by the rules that owl ids follow; none when it can, and always none
// off Windows. home_dir(), owlery_path() and what builds on them throw
// zol::Stop with it, under home_dir()'s message, before anything is made.
std::optional<std::string> home_refusal(const HomeLocation& home);

// {home}/owlery, created with the home when missing. Throws zol::Stop when
// either cannot be created.
std::filesystem::path owlery_dir();
// Where owlery_dir() is, without creating anything. Throws zol::Stop where
// home_dir() does, creating nothing.
std::filesystem::path owlery_path();
// {home}/settings.json; creates the home. Throws zol::Stop as home_dir().
std::filesystem::path settings_path();

// What an owl id's ending says about it. Ids are compared as bytes,
// case-sensitively.
enum class OwlKind { Self_, Ostrel, Worker, Spine, Touch };

// The owl's perch: flat in the owlery, or nested under the parent's id for
// Ostrel and Worker ids. Creates the home and the owlery, never the perch.
// Throws zol::Stop as owlery_dir().
std::filesystem::path perch_dir(std::string_view owl_id);
// The owl's perch when it is there, for a tool's own small files beside the
// spool; none when it is not. Creates nothing. Refused as enqueue refuses
// the id, and when the disk names the perch after another owl. Throws
// zol::Stop where owlery_path() does.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, Error> existing_perch_dir(std::string_view owl_id);

OwlKind classify_owl_id(std::string_view owl_id);
// True when the last "-w" starts after byte 0 and only ASCII digits follow it.
bool is_worker_id(std::string_view owl_id);
bool is_nested_kind(OwlKind kind);
// The parent id for Ostrel and Worker ids that fit that rule, else none.
std::optional<std::string> infer_parent_id(std::string_view owl_id, OwlKind kind);

}  // namespace zol::home
