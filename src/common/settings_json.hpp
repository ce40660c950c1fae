#pragma once
// The JSON document of settings.json, for owlery's load and save only.
//
// Other features own most of that file, so a save must give back every value
// it read, also those that a double, a 64-bit integer or UTF-8 cannot hold.
// The reader therefore keeps
//  - numbers other than plain integers of int64/uint64 as binary nodes
//    holding the number's own text (JSON text never yields a binary node, so
//    nothing else can be taken for one), and
//  - escaped surrogates that form no pair as their code unit, encoded like a
//    UTF-8 character (3 bytes, ED A0..BF xx); valid UTF-8 never holds these
//    bytes, so they cannot be confused with text of the file.
// The writer turns both back into JSON text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zol::settings_json {

using Json = nlohmann::ordered_json;

enum class Read {
  Document,    // all of it, held exactly
  NotJson,     // not a JSON text
  TooDeep,     // JSON nested deeper than max_depth: only the levels up to it were built
  Unholdable,  // JSON that the tree cannot hold: a name twice in one object
};

// Reads a JSON text (RFC 8259, after an optional byte order mark, up to a
// NUL after the document as nlohmann's reader did) that is already known to
// be UTF-8. Neither time nor memory grows with the depth
// beyond a bit a level. A name given twice in one object keeps its first
// place and its last value, which loses nothing inside the root member
// `replaced`, since the caller replaces that one; anywhere else the document
// is Unholdable.
Read read(std::string_view text, Json& doc, int max_depth, std::string_view replaced);

// The document as nlohmann's dump(2) writes it, but numbers read as text
// come out as that text and lone surrogates as \u escapes. None when a
// string is not UTF-8 (lone surrogates as read() stores them aside). Recurses
// once per level: give it trees that read() built.
std::optional<std::string> write(const Json& doc);

}  // namespace zol::settings_json
