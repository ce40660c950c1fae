/*
 * Reads a JSON text into a tree without recursing and writes such a tree back as indented JSON.
 * read() hands the text to a Reader, whose run() walks it once, keeping the open levels on
 * explicit stacks and putting values in through place(); a document that ends properly gets its
 * verdict in result(). write() recurses through write_node(), which sends strings and member names
 * to write_string(). The halves must agree on two stored forms: number() keeps some numbers as
 * binary nodes that write_node() copies out raw, and append_code_point() stores lone surrogates as
 * three bytes that write_string() turns back into escapes.
 */
#include "common/settings_json.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zol::settings_json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes both cases of hex letters; -1 marks any other character, which hex4() turns into a failed
// read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points up to U+10FFFF, surrogates included, in UTF-8's encoding.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Lone surrogates take this branch: 0xD83D becomes ED A0 BD, the form write_string() looks
    // for.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An open object or array that is being built.
struct Frame {
  // Points into the parent's container (or at the reader's root). It stays valid because a parent
  // gets no new element while one of its children is still open.
  Json* node;
  std::string name;                                    // objects: the member being read
  // An ordered_json object finds a name by searching its members in turn; this map spares that
  // search for each member read.
  std::unordered_map<std::string, std::size_t> index;  // objects: place of each name
};

class Reader {
 public:
  Reader(std::string_view text, int max_depth, std::string_view replaced)
      : t_(text), max_depth_(static_cast<std::size_t>(max_depth)), replaced_(replaced) {}

  // A loop over three states: a value is due, a value has just ended, or a member name is due. doc
  // is assigned only through result(), so NotJson leaves it as it was. Levels beyond the depth
  // limit are still checked for syntax, so a malformed text gives NotJson even when it is also too
  // deep.
  Read run(Json& doc) {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    enum class Next { Value, AfterValue, Name } next = Next::Value;
    for (;;) {
      skip_blanks();
      // The text may end only after a complete root value with every level closed; an empty or
      // blank text is NotJson.
      if (i_ == t_.size()) return is_open_.empty() && next == Next::AfterValue ? result(doc) : Read::NotJson;
      const char c = t_[i_];
      switch (next) {
        case Next::Value:
          if (c == '{' || c == '[') {
            ++i_;
            open(c == '{');
            skip_blanks();
            // An empty container is recognised only here, right after its opening. After a comma
            // the next state demands a value or a name, so "[1,]" and a trailing comma in an
            // object are refused.
            if (i_ < t_.size() && t_[i_] == (c == '{' ? '}' : ']')) {
              ++i_;
              close();
              next = Next::AfterValue;
            } else {
              next = c == '{' ? Next::Name : Next::Value;
            }
          } else {
            Json v;
            if (!scalar(v)) return Read::NotJson;
            place(std::move(v));
            next = Next::AfterValue;
          }
          break;
        case Next::AfterValue:
          // Whatever follows a NUL is not read, as nlohmann's reader did:
          // files once kept by it (some cut short by zero padding) stay so.
          if (is_open_.empty()) return c == '\0' ? result(doc) : Read::NotJson;
          if (c == ',') {
            ++i_;
            next = is_open_.back() ? Next::Name : Next::Value;
          } else if (c == (is_open_.back() ? '}' : ']')) {
            ++i_;
            close();
          } else {
            return Read::NotJson;
          }
          break;
        case Next::Name: {
          std::string name;
          if (c != '"' || !string(name)) return Read::NotJson;
          skip_blanks();
          if (i_ == t_.size() || t_[i_] != ':') return Read::NotJson;
          ++i_;
          // Below the built levels there is no frame to hold the name, so it is checked and
          // dropped.
          if (built()) {
            // Only names of the root object switch the flag, so it stays set through everything
            // nested in that member, until the next root name or the end of the root.
            if (is_open_.size() == 1) in_replaced_ = name == replaced_;
            frames_.back().name = std::move(name);
          }
          next = Next::Value;
          break;
        }
      }
    }
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
  // Levels up to this count are built; deeper ones are only checked.
  std::size_t max_depth_;
  std::string_view replaced_;
  Json root_;
  std::vector<bool> is_open_;  // a bit for each open level: object (true) or array
  // Matches the first levels of is_open_, and is shorter than it only while the reader is below
  // the depth limit.
  std::vector<Frame> frames_;  // the built levels, outermost first
  bool too_deep_ = false;
  bool duplicate_ = false;
  bool in_replaced_ = false;  // within the root member `replaced`

  Read result(Json& doc) {
    doc = std::move(root_);
    // Comes before the duplicate check: a document that is both too deep and has a repeated name
    // is reported as TooDeep.
    if (too_deep_) return Read::TooDeep;
    // A root that is no object is replaced whole, duplicates and all.
    if (duplicate_ && doc.is_object()) return Read::Unholdable;
    return Read::Document;
  }

  // Whether the innermost open level is being built.
  bool built() const { return !is_open_.empty() && frames_.size() == is_open_.size(); }

  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // Puts v where the document goes next; nullptr when that level is not built.
  Json* place(Json v) {
    if (is_open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (!built()) return nullptr;
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      auto& a = f.node->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& o = f.node->get_ref<Json::object_t&>();
    // o.size() is the place a new member is about to get. For {"a":1,"b":2,"a":3} the second "a"
    // finds place 0, so the result is a=3, then b=2.
    const auto [at, fresh] = f.index.try_emplace(f.name, o.size());
    if (fresh) {
      o.emplace_back(std::move(f.name), std::move(v));
      return &o.back().second;
    }
    // As nlohmann's reader did: the first place, the last value.
    if (!in_replaced_) duplicate_ = true;
    Json& slot = (o.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    slot = std::move(v);
    return &slot;
  }

  // With max_depth 2, "[[[1]]]" builds two arrays. The third gets a bit in is_open_ but no frame,
  // sets too_deep_, and its 1 is dropped by place().
  void open(bool object) {
    const bool parent_built = is_open_.empty() || built();
    Json* node = nullptr;
    // Must run before the push below: place() attaches to the innermost open level, which here
    // still has to be the parent.
    if (parent_built && is_open_.size() < max_depth_) node = place(object ? Json::object() : Json::array());
    is_open_.push_back(object);
    if (is_open_.size() > max_depth_) too_deep_ = true;
    if (node) frames_.push_back(Frame{node, {}, {}});
  }

  void close() {
    // A level that was never built has no frame, so only its bit goes.
    if (frames_.size() == is_open_.size()) frames_.pop_back();
    is_open_.pop_back();
    if (is_open_.empty()) in_replaced_ = false;
  }

  bool scalar(Json& v) {
    const char c = t_[i_];
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      v = std::move(s);
      return true;
    }
    if (c == '-' || is_digit(c)) return number(v);
    const std::string_view rest = t_.substr(i_);
    if (rest.starts_with("true")) {
      v = true;
    } else if (rest.starts_with("false")) {
      v = false;
    } else if (rest.starts_with("null")) {
      v = nullptr;
    } else {
      return false;
    }
    // The null test comes first because get<bool>() throws on a null. Letters after the literal,
    // as in "truex", are left for run() to refuse.
    i_ += v.is_null() ? 4 : v.get<bool>() ? 4 : 5;
    return true;
  }

  // Follows the JSON grammar by hand, since from_chars alone would accept leading zeros. Of "01"
  // only the 0 is taken, and run() then refuses the 1 as something that cannot follow a value.
  bool number(Json& v) {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (i_ < t_.size() && is_digit(t_[i_])) {
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    } else {
      return false;
    }
    bool integer = true;
    if (i_ < t_.size() && t_[i_] == '.') {
      integer = false;
      if (++i_ == t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      integer = false;
      if (++i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ == t_.size() || !is_digit(t_[i_])) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    const std::string_view token = t_.substr(start, i_ - start);
    const char* const first = token.data();
    const char* const last = first + token.size();
    // "-0" as an integer would come back as 0.
    if (integer && token != "-0") {
      if (token[0] == '-') {
        std::int64_t n = 0;
        if (auto [end, ec] = std::from_chars(first, last, n); ec == std::errc{} && end == last) {
          v = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (auto [end, ec] = std::from_chars(first, last, n); ec == std::errc{} && end == last) {
          v = n;
          return true;
        }
      }
    }
    // Reached by fractions, exponents, "-0" and integers out of range: 1.0 keeps its ".0", and
    // 18446744073709551616, one above the uint64 maximum, keeps all its digits.
    v = Json::binary(Json::binary_t::container_type(first, last));
    return true;
  }

  // Expects i_ just past the "u". On a bad digit i_ has already moved, so a caller that wants to
  // go on must restore it.
  bool hex4(std::uint32_t& cu) {
    if (t_.size() - i_ < 4) return false;
    cu = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(t_[i_++]);
      if (h < 0) return false;
      cu = cu * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // At the opening quote.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (i_ == t_.size()) return false;
      // Unsigned, because a plain char may be signed and bytes from 0x80 up would then count as
      // control characters.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Copies a whole run of ordinary bytes at once, multi-byte characters unchanged.
        std::size_t j = i_;
        while (j < t_.size() && t_[j] != '"' && t_[j] != '\\' && static_cast<unsigned char>(t_[j]) >= 0x20) ++j;
        out.append(t_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      if (++i_ == t_.size()) return false;
      switch (t_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cu = 0;
          if (!hex4(cu)) return false;
          if (cu >= 0xD800 && cu <= 0xDBFF && t_.substr(i_).starts_with("\\u")) {
            const std::size_t back = i_;
            i_ += 2;
            std::uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cu = 0x10000 + ((cu - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = back;  // a lone high surrogate; the escape after it is read on its own
            }
          }
          append_code_point(out, cu);
          break;
        }
        default:
          return false;
      }
    }
  }
};

void append_escape(std::string& out, std::uint32_t cu) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cu >> shift) & 0xF];
}

// Length of the UTF-8 sequence at s[i] (0 when there is none), with the
// surrogates that read() stores taken as characters too.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // Reads 0 past the end, which is no continuation byte, so a sequence cut short gives length 0.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second bytes after E0, F0 and F4 rule out overlong forms and code points above
  // U+10FFFF. ED has no such limit, which is what lets surrogates through.
  if (c == 0xE0) return b(1) >= 0xA0 && cont(1) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return b(1) >= 0x90 && cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return b(1) <= 0x8F && cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// On false, out already holds part of the string; write() discards it all.
bool write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            append_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    if (c == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      // A high surrogate right before a low one would read back as the pair's
      // character, not as these bytes.
      const bool high = static_cast<unsigned char>(s[i + 1]) < 0xB0;
      if (high && i + 5 < s.size() && static_cast<unsigned char>(s[i + 3]) == 0xED &&
          static_cast<unsigned char>(s[i + 4]) >= 0xB0 && sequence_length(s, i + 3) == 3) {
        return false;
      }
      // Undoes the three-byte encoding: ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D.
      append_escape(out, ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                             (static_cast<unsigned char>(s[i + 2]) & 0x3Fu));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return true;
}

// The caller has already written the indentation before this node; indent is used for the closing
// bracket, and children go two spaces deeper.
bool write_node(std::string& out, const Json& j, std::size_t indent) {
  switch (j.type()) {
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return true;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [name, value] : j.get_ref<const Json::object_t&>()) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        if (!write_string(out, name)) return false;
        out += ": ";
        if (!write_node(out, value, indent + 2)) return false;
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return true;
      }
      out += "[\n";
      bool first = true;
      for (const auto& value : j) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        if (!write_node(out, value, indent + 2)) return false;
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return true;
    }
    case Json::value_t::string:
      return write_string(out, j.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& text = j.get_binary();
      // Copied without quotes or escapes, so a binary node must hold valid JSON number text, as
      // number() ensures.
      out.append(text.begin(), text.end());
      return true;
    }
    case Json::value_t::discarded:
      return false;
    default:  // null, booleans, numbers: as nlohmann writes them
      out += j.dump();
      return true;
  }
}

}  // namespace

Read read(std::string_view text, Json& doc, int max_depth, std::string_view replaced) {
  return Reader(text, max_depth, replaced).run(doc);
}

std::optional<std::string> write(const Json& doc) {
  std::string out;
  // A failure anywhere in the tree drops the partial text, so a caller never gets half a document.
  if (!write_node(out, doc, 0)) return std::nullopt;
  return out;
}

}  // namespace zol::settings_json
