// Any bytes as settings.json: the load gives a record, a save of that record
// reads back as the same record, and the members that other features keep
// in the file survive with their exact text (numbers) and value (strings),
// in their places; or the save refuses and leaves the file as it was, and
// then only for a document that it cannot write back (nested deeper than
// 512 levels, or a name twice in one object).
//
// The judge of "JSON or not" and of each member's text is a reading of the
// grammar of its own below, cross-checked against nlohmann's reader.
//
// The tail of the input also becomes a stamp in the record (as the render
// stamps last_prompted_ts), so texts that JSON must escape, or cannot hold,
// reach the writer too: such a save either reads back exactly or fails and
// leaves the file as it was.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zol/home.hpp>
#include <zol/sync_settings.hpp>

#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace {

using Json = nlohmann::ordered_json;
using zol::fuzz::fail;
using zol::fuzz::require;

struct Counts {
  unsigned long long inputs = 0, objects = 0, records = 0, refused = 0, refused_stamps = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "fuzz_settings: %llu files, %llu JSON objects, %llu non-default records, %llu saves refused, "
                 "%llu stamps refused\n",
                 inputs, objects, records, refused, refused_stamps);
  }
};
Counts counts;

// One token of a member's value: a bracket, or a name or string as UTF-16
// code units (so that "\u00e9" and a raw é are one token), or a number or
// literal as its text.
struct Token {
  char kind;
  std::string text;
  std::u16string units;
  friend bool operator==(const Token&, const Token&) = default;
};

struct Member {
  std::u16string name;
  std::vector<Token> tokens;
};

struct Scan {
  bool json = false;
  bool object = false;      // the root is an object
  bool too_deep = false;    // some level beyond 512
  bool duplicate = false;   // a name twice in one object, outside the root's "sync"
  bool gave_up = false;     // deeper than this reader goes
  std::vector<Member> members;  // of a root object; "sync" once, in its first place
};

const std::u16string kSync = u"sync";

class Reference {
 public:
  explicit Reference(std::string_view t) : t_(t) {}

  Scan run() {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    blanks();
    if (i_ < t_.size() && t_[i_] == '{') {
      scan_.object = true;
      scan_.json = root_object() && end();
    } else {
      std::vector<Token> ignored;
      scan_.json = value(ignored, 0, false) && end();
    }
    return scan_;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  Scan scan_;

  // A NUL ends the text, as it did for nlohmann's reader.
  bool end() {
    blanks();
    return i_ == t_.size() || t_[i_] == '\0';
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    blanks();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool root_object() {
    ++i_;
    if (eat('}')) return true;
    do {
      blanks();
      std::u16string name;
      if (!string(name) || !eat(':')) return false;
      std::vector<Token> tokens;
      if (!value(tokens, 1, name == kSync)) return false;
      Member* same = nullptr;
      for (auto& m : scan_.members) {
        if (m.name == name) same = &m;
      }
      if (same) {
        if (name != kSync) scan_.duplicate = true;
        same->tokens = std::move(tokens);
      } else {
        scan_.members.push_back({std::move(name), std::move(tokens)});
      }
    } while (eat(','));
    return eat('}');
  }

  // A value at `depth` levels below the root.
  bool value(std::vector<Token>& out, int depth, bool in_sync) {
    blanks();
    if (i_ == t_.size()) return false;
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (depth + 1 > 512) scan_.too_deep = true;
      if (depth > 2000) {
        scan_.gave_up = true;
        return false;
      }
      ++i_;
      out.push_back({c, {}, {}});
      const char close = c == '{' ? '}' : ']';
      std::set<std::u16string> names;
      if (!eat(close)) {
        do {
          if (c == '{') {
            blanks();
            std::u16string name;
            if (!string(name) || !eat(':')) return false;
            if (!names.insert(name).second && !in_sync) scan_.duplicate = true;
            out.push_back({'s', {}, std::move(name)});
          }
          if (!value(out, depth + 1, in_sync)) return false;
        } while (eat(','));
        if (!eat(close)) return false;
      }
      out.push_back({close, {}, {}});
      return true;
    }
    if (c == '"') {
      std::u16string s;
      if (!string(s)) return false;
      out.push_back({'s', {}, std::move(s)});
      return true;
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_).starts_with(word)) {
        i_ += word.size();
        out.push_back({'l', std::string(word), {}});
        return true;
      }
    }
    const std::size_t start = i_;
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    out.push_back({'n', std::string(t_.substr(start, i_ - start)), {}});
    return true;
  }

  // The text is valid UTF-8 (checked first), so raw bytes decode plainly.
  bool string(std::u16string& out) {
    if (i_ == t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ == t_.size()) return false;
        const char e = t_[i_++];
        const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
        if (const auto k = simple.find(e); k != std::string_view::npos) {
          out += static_cast<char16_t>(meant[k]);
        } else if (e == 'u' && i_ + 4 <= t_.size()) {
          unsigned unit = 0;
          for (int n = 0; n < 4; ++n) {
            const char h = t_[i_++];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            unit = unit * 16 + static_cast<unsigned>(d);
          }
          out += static_cast<char16_t>(unit);
        } else {
          return false;
        }
        continue;
      }
      std::uint32_t cp = c;
      int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (more) cp &= 0x3Fu >> more;
      ++i_;
      for (; more > 0; --more) cp = (cp << 6) | (static_cast<unsigned char>(t_[i_++]) & 0x3Fu);
      if (cp >= 0x10000) {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
    }
    return false;
  }
};

Scan scan(const std::string& text) {
  if (!zol::platform::valid_utf8(text)) return {};
  return Reference(text).run();
}

std::string read_back(const std::filesystem::path& path) {
  auto text = zol::platform::read_file(path);
  if (!text) fail("settings.json unreadable after a save: " + text.error().message());
  return std::move(*text);
}

void check_saved(const std::string& input, const Scan& before, const std::string& after_text) {
  const Scan after = scan(after_text);
  require(after.json && after.object && !after.duplicate, "the saved file is not a JSON object of its own kind");
  const auto sync_at = [](const Scan& s) {
    for (std::size_t k = 0; k < s.members.size(); ++k) {
      if (s.members[k].name == kSync) return k;
    }
    return s.members.size();
  };
  require(sync_at(after) < after.members.size(), "the saved file has no \"sync\" member");
  if (!before.json || !before.object) {
    require(before.gave_up || after.members.size() == 1, "a file that was no JSON object kept members besides \"sync\"");
    return;
  }
  require(!before.too_deep, "a document nested deeper than 512 levels was rewritten");
  require(!before.duplicate, "a document with a name twice in one object was rewritten");
  std::vector<Member> expected = before.members;
  if (sync_at(before) == expected.size()) expected.push_back({kSync, {}});
  require(after.members.size() == expected.size(), "root members are not the same ones");
  for (std::size_t k = 0; k < expected.size(); ++k) {
    require(after.members[k].name == expected[k].name, "root members are not in the same order");
    if (expected[k].name == kSync) continue;
    require(after.members[k].tokens == expected[k].tokens, "a root member changed its text or value");
  }

  // nlohmann's reading, where it has one, agrees.
  const Json old_doc = Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (old_doc.is_discarded() || !old_doc.is_object()) return;
  const Json new_doc = Json::parse(after_text, nullptr, /*allow_exceptions=*/false);
  require(!new_doc.is_discarded(), "nlohmann reads the file before the save but not after it");
  for (const auto& [key, value] : old_doc.items()) {
    if (key != "sync" && new_doc.at(key) != value) fail("root member \"" + key + "\" changed its value: " + value.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zol::fuzz::enter_home("home");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(zol::fuzz::as_text(data, size));
  const std::filesystem::path path = zol::home::settings_path();
  if (auto written = zol::platform::write_file(path, input); !written) {
    fail("cannot write the input file: " + written.error().message());
  }

  ++counts.inputs;
  const Scan before = scan(input);
  if (zol::platform::valid_utf8(input) && Json::accept(input)) {
    require(before.json, "nlohmann reads a JSON text that the fuzzer's own reader refuses");
  }
  if (before.json && before.object) ++counts.objects;

  zol::sync_settings::SyncSettings record = zol::sync_settings::load_sync_settings();
  if (!(record == zol::sync_settings::SyncSettings{})) ++counts.records;
  std::string after;
  if (auto saved = zol::sync_settings::save_sync_settings(record); saved) {
    require(zol::sync_settings::load_sync_settings() == record, "the saved record does not read back unchanged");
    after = read_back(path);
    check_saved(input, before, after);
  } else {
    ++counts.refused;
    after = read_back(path);
    require(after == input, "a refused save changed the file");
    require(before.gave_up || (before.json && (before.too_deep || (before.object && before.duplicate))),
            "the save of a loaded record was refused: " + saved.error().message());
  }

  // A stamp of arbitrary bytes: the last quarter of the input.
  record.last_prompted_ts = input.substr(size - size / 4);
  if (zol::sync_settings::save_sync_settings(record)) {
    require(zol::sync_settings::load_sync_settings() == record, "a stamped record does not read back unchanged");
  } else {
    ++counts.refused_stamps;
    require(read_back(path) == after, "a failed save changed the file");
  }
  return 0;
}
