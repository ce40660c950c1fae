/*
 * Pins how the text of an owl id alone decides its kind, its parent and its folder below the
 * owlery, and which ids are refused as folder names. The first test feeds the classified kind into
 * the parent lookup and compares the computed path with one joined from the table. Later tests
 * pass the lookup kinds that do not fit, look at the disk after a path is computed, and run the
 * refusal check over odd ids.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch_path.hpp"
#include "platform/fs.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using zol::perch_path::OwlKind;

namespace {

using PerchPath = zol::test::TempHome;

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
  // Reached only by a value that matches no label; without a default, a compiler can warn when a
  // new kind is missing above.
  return "?";
}

struct PerchCase {
  std::string_view id;
  OwlKind kind;
  // Whether this is set is also the answer expected from is_nested_kind.
  std::optional<std::string_view> parent;
  std::vector<std::string_view> perch;  // below the owlery
};

TEST_F(PerchPath, KindParentAndPerchOfEachId) {
  // Only the last suffix counts: "scout-ostrel-w1" is a worker of "scout-ostrel", and its path
  // starts at that parent, not at "scout". A suffix must match in case and have text before it,
  // and "-w" needs digits up to the end, so "scout-w2x" stays Self_.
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
    const OwlKind kind = zol::perch_path::classify_owl_id(c.id);
    // Comparing the words instead of the enum values makes a failure readable.
    EXPECT_STREQ(name(kind), name(c.kind));
    EXPECT_EQ(zol::perch_path::is_worker_id(c.id), c.kind == OwlKind::Worker);
    EXPECT_EQ(zol::perch_path::is_nested_kind(kind), c.parent.has_value());
    const auto parent = zol::perch_path::infer_parent_id(c.id, kind);
    // A row without a parent expects nullopt, which is not equal to an empty string.
    EXPECT_EQ(parent, c.parent ? std::optional<std::string>(*c.parent) : std::nullopt);

    fs::path expected = owlery;
    for (const auto part : c.perch) expected /= zol::platform::path_from_utf8(part);
    EXPECT_EQ(zol::perch_path::perch_dir(c.id), expected);
  }
}

TEST_F(PerchPath, ParentIsNoneWhenTheKindDoesNotFitTheId) {
  struct Case {
    std::string_view id;
    OwlKind kind;
  };
  // "-w3" has a worker's suffix but nothing before it, so it gives no parent, unlike "-ostrel"
  // below. Spine, Touch and Self_ give none even when the id ends in another kind's suffix.
  for (const auto& c :
       {Case{"render-owl", OwlKind::Worker}, Case{"scout-w3", OwlKind::Ostrel}, Case{"-w3", OwlKind::Worker},
        Case{"scout-w", OwlKind::Worker}, Case{"scout-ostrel", OwlKind::Spine}, Case{"scout-w2", OwlKind::Touch},
        Case{"scout-w2", OwlKind::Self_}}) {
    SCOPED_TRACE(std::string(c.id) + " as " + name(c.kind));
    EXPECT_EQ(zol::perch_path::infer_parent_id(c.id, c.kind), std::nullopt);
  }
  // The inference follows its own rule, not the classifier: the bare suffix
  // still yields an (empty) parent.
  EXPECT_EQ(zol::perch_path::infer_parent_id("-ostrel", OwlKind::Ostrel), std::string());
}

TEST_F(PerchPath, NestedPerchIsOnlyComputedNotCreated) {
  // Computed before the checks, so that a folder made by this call would be noticed.
  const fs::path perch = zol::perch_path::perch_dir("scout-w2");
  EXPECT_TRUE(zol::platform::is_directory(home() / "owlery"));
  EXPECT_FALSE(zol::platform::exists(home() / "owlery" / "scout"));
  EXPECT_FALSE(zol::platform::exists(perch));
}

TEST_F(PerchPath, OnlyPlainDirectoryNamesInsideTheOwleryAreSafe) {
  struct Case {
    std::string_view id;
    bool safe;
  };
  // An id with a parent is judged by that parent too, since the parent becomes a folder in the
  // path. The sv suffix keeps all three characters of "a\0b"; a plain literal would end at the NUL
  // and test "a".
  const Case cases[] = {
      {"render-owl", true}, {"scout-ostrel-w1", true},
      {"a..b", true},       {"a. b", true},
      {".hidden", true},    {"-w5", true},
      {"-ostrel", true},  // a flat perch named after the bare suffix
      {"", false},          {".", false},
      {"..", false},        {"a/b", false},
      {"/abs", false},      {"a\\b", false},
      {"c:", false},        {"a:stream", false},
      {"a\0b"sv, false},    {"..-ostrel", false},  // parent ".."
      {".-w1", false},                             // parent "."
      {"..-w12", false},
      // Windows drops trailing dots and blanks: these would name the
      // owlery itself or its parent there.
      {"...", false},       {".. ", false},
      {" ..", false},       {" ", false},
      {"...-w2", false},    {".. -ostrel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    // A returned reason means refusal, hence the negation.
    EXPECT_EQ(!zol::perch_path::unsafe_perch_reason(c.id).has_value(), c.safe);
  }
  EXPECT_TRUE(zol::perch_path::is_safe_perch_component("x"));
  EXPECT_FALSE(zol::perch_path::is_safe_perch_component(".."));
}

}  // namespace
