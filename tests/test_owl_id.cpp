/*
 * Checks how an owl id is sorted into a kind, how its parent and its perch directory follow from
 * that kind, and which ids are refused because they cannot serve as a directory name. The first
 * tests loop over tables inside a temporary home, since the expected perches are built below that
 * home. The later ones are parameterised tables of plain text, where case_name turns the raw bytes
 * of a case into the test's name and its printed form. The Windows name and path rules give the
 * same answers on every OS, while the id rules hold one expectation for Windows and one for
 * elsewhere. The last test covers the wording that a refused id gives back.
 */
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <zol/home.hpp>

#include "common/owl_id.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using zol::home::OwlKind;

namespace {

using PerchPath = zol::test::TempHome;

// Turns a kind into text so that a failed comparison prints "Worker" and not a bare number. The
// switch has no default, which lets a compiler warn when an enumerator is added but not listed
// here.
const char* name(OwlKind k) {
  switch (k) {
    case OwlKind::Self_:
      return "Self_";
    case OwlKind::Ostrel:
      return "Ostrel";
    case OwlKind::Worker:
      return "Worker";
    case OwlKind::Spine:
      return "Spine";
    case OwlKind::Touch:
      return "Touch";
  }
  // Reached only for a value outside the listed kinds; it keeps the result a valid C string for
  // EXPECT_STREQ and for the trace text built from it.
  return "?";
}

// One id with everything expected of it. An unset parent means that none may be inferred, and the
// perch is listed folder by folder so that the test can join it with the platform's own separator.
struct PerchCase {
  std::string_view id;
  OwlKind kind;
  std::optional<std::string_view> parent;
  std::vector<std::string_view> perch;  // below the owlery
};

// The last suffix alone decides the kind, and the parent is what stands before it: "a-w12-w3" is a
// Worker whose parent is "a-w12". Nesting goes one level deep, so its perch is
// a-w12/nested/a-w12-w3 although the parent looks like a worker too. A Spine or Touch id stays
// flat directly below the owlery, and a suffix with nothing before it, in another case or without
// digits leaves the id a plain Self_.
TEST_F(PerchPath, KindParentAndPerchOfEachId) {
  const std::vector<PerchCase> cases = {
      {"render-owl", OwlKind::Self_, {}, {"render-owl"}},
      {"scout-ostrel", OwlKind::Ostrel, "scout", {"scout", "nested", "scout-ostrel"}},
      {"scout-w2", OwlKind::Worker, "scout", {"scout", "nested", "scout-w2"}},
      {"scout-spine", OwlKind::Spine, {}, {"scout-spine"}},
      {"scout-touch", OwlKind::Touch, {}, {"scout-touch"}},
      {"ab-w007", OwlKind::Worker, "ab", {"ab", "nested", "ab-w007"}},
      {"a-w12-w3", OwlKind::Worker, "a-w12", {"a-w12", "nested", "a-w12-w3"}},
      {"scout-ostrel-w1", OwlKind::Worker, "scout-ostrel", {"scout-ostrel", "nested", "scout-ostrel-w1"}},
      {"scout-w1-ostrel", OwlKind::Ostrel, "scout-w1", {"scout-w1", "nested", "scout-w1-ostrel"}},
      {"scout-w2-spine", OwlKind::Spine, {}, {"scout-w2-spine"}},
      {"scout-w", OwlKind::Self_, {}, {"scout-w"}},
      {"scout-w2x", OwlKind::Self_, {}, {"scout-w2x"}},
      {"scout-w1-wx", OwlKind::Self_, {}, {"scout-w1-wx"}},
      {"-w5", OwlKind::Self_, {}, {"-w5"}},
      {"-ostrel", OwlKind::Self_, {}, {"-ostrel"}},
      {"-spine", OwlKind::Self_, {}, {"-spine"}},
      {"-touch", OwlKind::Self_, {}, {"-touch"}},
      {"scout-OSTREL", OwlKind::Self_, {}, {"scout-OSTREL"}},
      {"scout-Spine", OwlKind::Self_, {}, {"scout-Spine"}},
      {"scout-W2", OwlKind::Self_, {}, {"scout-W2"}},
      // Only ASCII digits count: U+0663 ARABIC-INDIC DIGIT THREE.
      {"scout-w\xd9\xa3", OwlKind::Self_, {}, {"scout-w\xd9\xa3"}},
      {"x-ostrel", OwlKind::Ostrel, "x", {"x", "nested", "x-ostrel"}},
      {"x-w0", OwlKind::Worker, "x", {"x", "nested", "x-w0"}},
  };
  const fs::path owlery = home() / "owlery";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    const OwlKind kind = zol::home::classify_owl_id(c.id);
    EXPECT_STREQ(name(kind), name(c.kind));
    // The worker shortcut has to agree with the classifier on every row, including near misses
    // such as "scout-w" and "scout-w2x".
    EXPECT_EQ(zol::home::is_worker_id(c.id), c.kind == OwlKind::Worker);
    // Being nested and having a parent go together: in this table only Ostrel and Worker rows
    // carry a parent, and only they have a "nested" folder in their perch.
    EXPECT_EQ(zol::home::is_nested_kind(kind), c.parent.has_value());
    const auto parent = zol::home::infer_parent_id(c.id, kind);
    // The row holds a view and the function yields a string, so the expected value is converted
    // first; an unset parent must come back as nullopt and not as an empty string.
    EXPECT_EQ(parent, c.parent ? std::optional<std::string>(*c.parent) : std::nullopt);

    fs::path expected = owlery;
    // Each part is converted explicitly from UTF-8, because building a path straight from narrow
    // text on Windows would read the bytes in the active code page and spoil the row with the
    // Arabic digit.
    for (const auto part : c.perch) expected /= zol::platform::path_from_utf8(part);
    EXPECT_EQ(zol::home::perch_dir(c.id), expected);
  }
}

// The caller passes the kind in, so it can contradict the id. "scout-w3" taken as an Ostrel lacks
// that suffix and gives nullopt, "-w3" as a Worker has nothing before the suffix, and Spine, Touch
// and Self_ give no parent even when the id ends like a nested one.
TEST_F(PerchPath, ParentIsNoneWhenTheKindDoesNotFitTheId) {
  struct Case {
    std::string_view id;
    OwlKind kind;
  };
  for (const auto& c :
       {Case{"render-owl", OwlKind::Worker}, Case{"scout-w3", OwlKind::Ostrel}, Case{"-w3", OwlKind::Worker},
        Case{"scout-w", OwlKind::Worker}, Case{"scout-ostrel", OwlKind::Spine}, Case{"scout-w2", OwlKind::Touch},
        Case{"scout-w2", OwlKind::Self_}}) {
    SCOPED_TRACE(std::string(c.id) + " as " + name(c.kind));
    EXPECT_EQ(zol::home::infer_parent_id(c.id, c.kind), std::nullopt);
  }
  // The inference follows its own rule, not the classifier: the bare suffix
  // still yields an (empty) parent.
  EXPECT_EQ(zol::home::infer_parent_id("-ostrel", OwlKind::Ostrel), std::string());
}

// The perch is computed before the checks so that they would notice any folder the call made. The
// owlery itself must exist by then, but neither the parent's folder nor the nested one may.
TEST_F(PerchPath, NestedPerchIsOnlyComputedNotCreated) {
  const fs::path perch = zol::home::perch_dir("scout-w2");
  EXPECT_TRUE(zol::platform::is_directory(home() / "owlery"));
  EXPECT_FALSE(zol::platform::exists(home() / "owlery" / "scout"));
  EXPECT_FALSE(zol::platform::exists(perch));
}

// An id is judged together with the parent inferred from it, because the parent becomes a folder
// in the path as well: "..-ostrel" is a harmless name by itself, yet its perch would start at
// "..". Dots within a longer name, as in "a..b", do no harm.
TEST_F(PerchPath, OnlyPlainDirectoryNamesInsideTheOwleryAreSafe) {
  struct Case {
    std::string_view id;
    bool safe;
  };
  // The row with the embedded NUL needs the sv suffix: a view made from a plain literal would end
  // at the NUL and test the accepted id "a" instead.
  const Case cases[] = {
      {"render-owl", true},
      {"scout-ostrel-w1", true},
      {"a..b", true},
      {"a. b", true},
      {".hidden", true},
      {"-w5", true},
      {"-ostrel", true},  // a flat perch named after the bare suffix
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {"c:", false},
      {"a:stream", false},
      {"a\0b"sv, false},
      {"..-ostrel", false},  // parent ".."
      {".-w1", false},       // parent "."
      {"..-w12", false},
      // Windows drops trailing dots and blanks: these would name the
      // owlery itself or its parent there.
      {"...", false},
      {".. ", false},
      {" ..", false},
      {" ", false},
      {"...-w2", false},
      {".. -ostrel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    // The function returns the reason for a refusal, so an empty result means that the id is
    // accepted.
    EXPECT_EQ(!zol::owl_id::unsafe_perch_reason(c.id).has_value(), c.safe);
  }
  // The check of a single folder name, called directly and without an id to split into parent and
  // suffix.
  EXPECT_TRUE(zol::owl_id::is_safe_perch_component("x"));
  EXPECT_FALSE(zol::owl_id::is_safe_perch_component(".."));
}

// A test name for any bytes: letters and digits stay, the rest as _xHH.
std::string case_name(std::string_view text) {
  // GoogleTest takes only ASCII letters, digits and underscores in a parameterised test's name,
  // and wants the names in a suite to be unique and not empty.
  std::string out;
  // Long ids are named by their start and their length.
  constexpr std::size_t kShown = 24;
  // The cut may fall inside a UTF-8 sequence, which does not matter here because each byte is
  // written out by itself.
  const std::string_view shown = text.substr(0, kShown);
  // The byte must be unsigned: as a signed char, 0xff would be negative and c >> 4 would index in
  // front of kHex.
  for (const unsigned char c : shown) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      // High half first, then the low half: '.' is 0x2e, so "a." becomes "a_x2e".
      out += {'_', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  // The length keeps long ids with the same start apart: 255 and 256 times "a" share their first
  // 24 bytes and differ only in "_of_255_bytes" and "_of_256_bytes".
  if (text.size() > kShown) out += "_of_" + std::to_string(text.size()) + "_bytes";
  return out.empty() ? "empty" : out;
}

// Windows' own name rule, checked on every OS since it is pure text.
struct WindowsNameCase {
  std::string_view name;
  bool kept;  // Windows keeps it as a directory of exactly that name
};

// GoogleTest finds this by the argument's type and uses it when it prints a case; the escaped form
// keeps control bytes and broken UTF-8 out of the output.
void PrintTo(const WindowsNameCase& c, std::ostream* os) { *os << case_name(c.name); }

class WindowsNames : public ::testing::TestWithParam<WindowsNameCase> {};

// A fault is a text that says what is wrong, and none means that the name is kept. The rule looks
// at one name and knows nothing of owl ids: "CON-w1" passes here, but is refused as an id on
// Windows because its parent would be "CON".
TEST_P(WindowsNames, OnlyNamesThatWindowsKeepsAsTheyAreAreClean) {
  const auto& c = GetParam();
  const auto fault = zol::owl_id::windows_name_fault(c.name);
  EXPECT_EQ(!fault.has_value(), c.kept) << (fault ? *fault : "no fault");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsNames,
    ::testing::Values(
        // Dropped at the end: "a." and "a " are the directory "a" there.
        WindowsNameCase{"a.", false}, WindowsNameCase{"a ", false}, WindowsNameCase{"a. ", false},
        WindowsNameCase{"a..b", true}, WindowsNameCase{" a", true}, WindowsNameCase{".a", true},
        // Devices, in any case, with or without extensions.
        WindowsNameCase{"CON", false}, WindowsNameCase{"nul", false}, WindowsNameCase{"Nul", false},
        WindowsNameCase{"PRN", false}, WindowsNameCase{"aux", false}, WindowsNameCase{"COM1", false},
        WindowsNameCase{"com9", false}, WindowsNameCase{"LPT1", false}, WindowsNameCase{"LPT9.log", false},
        WindowsNameCase{"con.txt", false}, WindowsNameCase{"COM1.log.txt", false}, WindowsNameCase{"CON .txt", false},
        WindowsNameCase{"CONIN$", false}, WindowsNameCase{"conout$.x", false},
        WindowsNameCase{"COM\xc2\xb9", false},  // superscript one
        // Close to a device, but none.
        WindowsNameCase{"COM0", true}, WindowsNameCase{"LPT0", true}, WindowsNameCase{"COM10", true},
        WindowsNameCase{"CONX", true}, WindowsNameCase{"console", true}, WindowsNameCase{"CON-w1", true},
        WindowsNameCase{"xCON", true}, WindowsNameCase{"COM", true}, WindowsNameCase{"CONIN", true},
        WindowsNameCase{"COM\xc2\xb4", true}, WindowsNameCase{"render-owl", true},
        WindowsNameCase{"\xc3\xa9t\xc3\xa9", true},
        // Characters that Windows refuses in a name.
        WindowsNameCase{"a<b", false}, WindowsNameCase{"a>b", false}, WindowsNameCase{"a\"b", false},
        WindowsNameCase{"a|b", false}, WindowsNameCase{"a?b", false}, WindowsNameCase{"a*b", false},
        WindowsNameCase{"a\tb", false}, WindowsNameCase{"a\x1f", false}),
    [](const auto& info) { return case_name(info.param.name); });

// The same rule over a whole path, as a home is given: the prefixes that
// name a drive, a share or a device namespace are no folder names.
struct WindowsPathCase {
  std::string_view path;
  // Unset when the path is accepted; otherwise the exact part that the message must name, with its
  // trailing blanks or dots.
  std::optional<std::string_view> refused_part;
};

void PrintTo(const WindowsPathCase& c, std::ostream* os) { *os << case_name(c.path); }

class WindowsPaths : public ::testing::TestWithParam<WindowsPathCase> {};

// The message is taken apart in two pieces: the quoted part, then the very text that the
// single-name rule gives for it. For C:\w\sp \x it must begin with: the folder name "sp ".
// Changing the wording of either function alone breaks this test.
TEST_P(WindowsPaths, TheFirstPartWindowsWouldNotKeepIsNamed) {
  const auto& c = GetParam();
  const auto fault = zol::owl_id::windows_path_fault(c.path);
  if (!c.refused_part) {
    EXPECT_FALSE(fault) << *fault;
    return;
  }
  ASSERT_TRUE(fault) << "accepted";
  const std::string named = "the folder name \"" + std::string(*c.refused_part) + "\" ";
  EXPECT_TRUE(fault->starts_with(named)) << *fault;
  // The "?" stands in when the single-name rule finds no fault, so a part that only the path rule
  // refuses fails the comparison instead of reading an empty optional.
  EXPECT_EQ(fault->substr(named.size()), zol::owl_id::windows_name_fault(*c.refused_part).value_or("?"));
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsPaths,
                         ::testing::Values(
                             // Held as written.
                             WindowsPathCase{R"(C:\Users\u1\AppData\Local\zol)", {}}, WindowsPathCase{"C:", {}},
                             WindowsPathCase{R"(C:\)", {}}, WindowsPathCase{"C:zol", {}},
                             WindowsPathCase{"c:/work/h", {}}, WindowsPathCase{R"(rel\home)", {}},
                             WindowsPathCase{R"(..\h)", {}}, WindowsPathCase{R"(.\h\.\x\..)", {}},
                             WindowsPathCase{R"(C:\w\\h\)", {}}, WindowsPathCase{R"(\w\h)", {}},
                             WindowsPathCase{R"(C:\w\.hidden\a..b\ lead\COM10\console)", {}},
                             WindowsPathCase{"C:\\w\\\xc3\xa9t\xc3\xa9", {}}, WindowsPathCase{R"(\\server\share)", {}},
                             WindowsPathCase{R"(\\server\share\zol)", {}}, WindowsPathCase{"//server/share/zol", {}},
                             WindowsPathCase{R"(\\?\C:\w\zol)", {}}, WindowsPathCase{R"(\\?\UNC\server\share\zol)", {}},
                             WindowsPathCase{R"(\\?\Volume{0b1c2d3e}\zol)", {}}, WindowsPathCase{R"(\\.\C:\w\zol)", {}},
                             // Below \\?\ names are taken as they stand.
                             WindowsPathCase{R"(\\?\C:\w\sp )", {}}, WindowsPathCase{R"(\\?\C:\w\CON\x)", {}},
                             // Dropped or turned into a device.
                             WindowsPathCase{R"(C:\w\sp )", "sp "}, WindowsPathCase{R"(C:\w\sp \x)", "sp "},
                             WindowsPathCase{R"(C:\w\dot.)", "dot."}, WindowsPathCase{R"(C:\w\...)", "..."},
                             WindowsPathCase{R"(C:\w\COM1)", "COM1"}, WindowsPathCase{R"(C:\w\CON\x)", "CON"},
                             WindowsPathCase{R"(C:\w\nul.txt\x)", "nul.txt"},
                             WindowsPathCase{"c:/w/lpt1.log/x", "lpt1.log"}, WindowsPathCase{R"(CON)", "CON"},
                             WindowsPathCase{R"(rel\aux)", "aux"}, WindowsPathCase{"C:CON", "CON"},
                             WindowsPathCase{R"(\\server\share\prn)", "prn"}, WindowsPathCase{R"(\\.\C:\w\sp )", "sp "},
                             WindowsPathCase{R"(\\?\UNC\server\share\a|b)", "a|b"},
                             // Refused characters, also below \\?\.
                             WindowsPathCase{R"(C:\w\a<b)", "a<b"}, WindowsPathCase{R"(C:\w\a>b)", "a>b"},
                             WindowsPathCase{R"(C:\w\a"b)", "a\"b"}, WindowsPathCase{R"(C:\w\a|b\x)", "a|b"},
                             WindowsPathCase{R"(C:\w\a?b)", "a?b"}, WindowsPathCase{R"(C:\w\a*b)", "a*b"},
                             WindowsPathCase{R"(C:\w\x:stream)", "x:stream"}, WindowsPathCase{"C:\\w\\a\tb", "a\tb"},
                             WindowsPathCase{R"(\\?\C:\w\a*b)", "a*b"}, WindowsPathCase{R"(\\?\C:\w/x)", "w/x"}),
                         [](const auto& info) { return case_name(info.param.path); });

// Which ids the perch rules refuse, by where the rule applies.
struct IdRuleCase {
  // A view only, so an id built at run time must live in a string that outlasts the test run; the
  // long ids below are namespace constants for that reason.
  std::string_view id;
  bool refused_on_windows;
  bool refused_elsewhere;
};

void PrintTo(const IdRuleCase& c, std::ostream* os) { *os << case_name(c.id); }

class IdRules : public ::testing::TestWithParam<IdRuleCase> {};

// Builds the long ids from a repeated piece plus an optional ending, so the byte count is the
// piece's size times the count plus the tail: 127 pieces of four bytes and "a" give 509.
std::string repeated(std::string_view piece, std::size_t times, std::string_view tail = {}) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out += tail;
}

// A folder name holds at most 255 bytes on POSIX, 255 UTF-16 units on Windows.
const std::string kLongest = repeated("a", 255);
// One over the limit by either measure, as "a" is one byte and also one UTF-16 unit; the next
// three ids pull the two measures apart.
const std::string kOneTooLong = repeated("a", 256);
const std::string kTwoByteLetters = repeated("\xc3\xa9", 128);             // 256 bytes, 128 units
const std::string kOwls255Units = repeated("\xf0\x9f\xa6\x89", 127, "a");  // 509 bytes, 255 units
const std::string kOwls256Units = repeated("\xf0\x9f\xa6\x89", 128);       // 512 bytes, 256 units
// 257 bytes in all. The parent's 250 would fit, so the refusal shows that the nested folder's own
// name, suffix included, is measured too.
const std::string kLongOstrel = repeated("a", 250, "-ostrel");             // its own folder is under the parent's

// A run checks only the column of the platform it was built for, so a change to the rules needs a
// run on Windows and one elsewhere to cover the whole table.
TEST_P(IdRules, RefusedWhereTheRuleApplies) {
  const auto& c = GetParam();
  const bool refused = zol::platform::is_windows ? c.refused_on_windows : c.refused_elsewhere;
  const auto reason = zol::owl_id::unsafe_perch_reason(c.id);
  EXPECT_EQ(reason.has_value(), refused) << (reason ? *reason : "accepted");
}

// Rows with a suffix show which folder names count. "a.-w1" is refused on Windows for its parent
// "a.", while "CON-spine" passes because a Spine has no parent folder. The owlery's own names are
// matched by their beginning and without regard to case, so ".registryx" is refused too, but
// "owl-.registry-ostrel" is not, since neither it nor its parent starts that way.
INSTANTIATE_TEST_SUITE_P(
    Table, IdRules,
    ::testing::Values(
        // Owl ids are UTF-8 text everywhere: Windows would make both U+FFFD.
        IdRuleCase{"owl\xff", true, true}, IdRuleCase{"owl\xfe", true, true}, IdRuleCase{"owl\xc3", true, true},
        IdRuleCase{"\xed\xa0\x80", true, true},  // a surrogate
        IdRuleCase{"owl\xff-w1", true, true}, IdRuleCase{"\xc3\xa9t\xc3\xa9-\xe2\x98\x83", false, false},
        IdRuleCase{"a.", true, false}, IdRuleCase{"a ", true, false}, IdRuleCase{"a.-w1", true, false},
        IdRuleCase{"a -ostrel", true, false}, IdRuleCase{"CON", true, false}, IdRuleCase{"nul", true, false},
        IdRuleCase{"COM1", true, false}, IdRuleCase{"con.txt", true, false}, IdRuleCase{"LPT9.log", true, false},
        IdRuleCase{"CONIN$", true, false}, IdRuleCase{"a?b", true, false},
        // The parent's perch would be the device.
        IdRuleCase{"CON-w1", true, false}, IdRuleCase{"nul-ostrel", true, false}, IdRuleCase{"COM0", false, false},
        IdRuleCase{"CONX", false, false}, IdRuleCase{"console", false, false}, IdRuleCase{"CON-spine", false, false},
        IdRuleCase{"CON-w", false, false}, IdRuleCase{"a..b", false, false},
        // The owlery's own files: the registry and what SQLite keeps beside
        // it. Windows folds case, and so do the names refused.
        IdRuleCase{".registry", true, true}, IdRuleCase{".registry-wal", true, true},
        IdRuleCase{".registry-shm", true, true}, IdRuleCase{".registry-journal", true, true},
        IdRuleCase{".REGISTRY-WAL", true, true}, IdRuleCase{".Registry", true, true},
        IdRuleCase{".registryx", true, true}, IdRuleCase{".registry-w1", true, true},
        IdRuleCase{".registry-wal-ostrel", true, true}, IdRuleCase{"registry", false, false},
        IdRuleCase{".regist", false, false}, IdRuleCase{"owl.registry", false, false},
        IdRuleCase{"owl-.registry-ostrel", false, false},
        // Names longer than a folder may have.
        IdRuleCase{kLongest, false, false}, IdRuleCase{kOneTooLong, true, true},
        IdRuleCase{kTwoByteLetters, false, true}, IdRuleCase{kOwls255Units, false, true},
        IdRuleCase{kOwls256Units, true, true}, IdRuleCase{kLongOstrel, true, true}),
    [](const auto& info) { return case_name(info.param.id); });

// A refusal is read by a person: it says what is wrong with the id.
TEST(IdRefusals, SayWhyTheIdCannotBeUsed) {
  // The text in says has to occur somewhere in the message, so the wording around it may change.
  // Left empty, it marks an id that must be accepted, as "CON" is outside Windows.
  struct Case {
    std::string_view id;
    std::string_view says;
  };
  const Case cases[] = {
      {".registry-wal", "a name the owlery keeps for its own files"},
      {".Registry-shm-w2", "a name the owlery keeps for its own files"},
      {kOneTooLong, "too long for a folder name"},
      {"CON", zol::platform::is_windows ? "is a device name on Windows (CON, PRN, AUX, NUL" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c.id));
    const auto checked = zol::OwlId::check(c.id);
    if (c.says.empty()) {
      EXPECT_TRUE(checked.has_value());
      // An accepted id has no error to look at, so the checks below are skipped.
      continue;
    }
    // Must stop the test on failure, because calling error() on a result that holds a value is not
    // allowed.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), std::errc::invalid_argument);
    EXPECT_NE(checked.error().message().find(c.says), std::string::npos) << checked.error().message();
  }
}

}  // namespace
