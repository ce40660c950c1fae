/*
 * Checks UTF-16 to UTF-8 conversion and back on a table of cases, comparing a strict form that
 * refuses unpaired surrogates with a lossy one that replaces them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/windows/wide.hpp"

using namespace zol::platform;

namespace {

struct WideCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::wstring utf16;
  // nullopt means narrow must refuse the text, which also skips the round trip.
  std::optional<std::string> strict;
  std::string lossy;
};

class Wide : public ::testing::TestWithParam<WideCase> {};

TEST_P(Wide, Narrow) {
  EXPECT_EQ(narrow(GetParam().utf16), GetParam().strict);
  EXPECT_EQ(narrow_lossy(GetParam().utf16), GetParam().lossy);
  // Every valid text comes back as it went.
  if (GetParam().strict) {
    EXPECT_EQ(widen(*GetParam().strict), GetParam().utf16);
  }
}

// An empty text is valid text, not a failure of the conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wide,
    ::testing::Values(WideCase{"empty", L"", "", ""},
                      WideCase{"accents", L"\u00E9t\u00E9 \u2014", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94",
                               "\xC3\xA9t\xC3\xA9 \xE2\x80\x94"},
                      WideCase{"pair", L"\xD83E\xDD89", "\xF0\x9F\xA6\x89", "\xF0\x9F\xA6\x89"},
                      WideCase{"lone_high", std::wstring{L'a', wchar_t(0xD800), L'z'}, std::nullopt, "a\xEF\xBF\xBDz"},
                      WideCase{"lone_low_last", std::wstring{L'a', wchar_t(0xDC00)}, std::nullopt, "a\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Widen, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(widen("a\xFFz"), std::wstring(L"a\uFFFDz"));
  // The explicit length 3 keeps the embedded NUL; a bare literal would stop after "a" on both
  // sides.
  EXPECT_EQ(widen(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

}  // namespace
