/*
 * Checks, row by row, how the text of a setting becomes a cap on Stop blocks in a row: each row
 * pairs a value with the cap expected from block_cap, and one parameterized test compares the two.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "stop_count.hpp"

namespace count = zol::cli::stop_count;

namespace {

struct CapCase {
  // Also the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A view, not a copy: a row's text must outlive the tests, as literals do.
  std::optional<std::string_view> value;  // none: not set
  std::optional<std::uint64_t> cap;       // none: no cap
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class BlockCap : public testing::TestWithParam<CapCase> {};

// Each row is what the host (2.1.328) did with the value: how many Stop
// blocks in a row it let through before it ended the turn.
TEST_P(BlockCap, AsTheHostReadsIt) { EXPECT_EQ(count::block_cap(GetParam().value), GetParam().cap); }

// Unusable text and infinities, 1e999 included, expect 8, as when unset; numbers below one expect
// no cap. Fractions are cut, so 2.5 gives 2 and 0.5 gives none; 0x3 counts as 0 with the rest
// ignored.
INSTANTIATE_TEST_SUITE_P(
    StopCount, BlockCap,
    testing::Values(CapCase{"not_set", std::nullopt, 8}, CapCase{"empty", "", 8}, CapCase{"no_number", "abc", 8},
                    CapCase{"three", "3", 3}, CapCase{"twenty", "20", 20}, CapCase{"leading_zeros", "00005", 5},
                    CapCase{"plus", "+3", 3}, CapCase{"blanks_around", " 2", 2}, CapCase{"tab_first", "\t4", 4},
                    CapCase{"blank_after", "3 ", 3}, CapCase{"rest_ignored", "2x", 2},
                    CapCase{"fraction_down", "2.5", 2}, CapCase{"exponent", "1e1", 10},
                    CapCase{"point_first", ".5e1", 5}, CapCase{"exponent_without_digits", "3e", 3},
                    CapCase{"zero", "0", std::nullopt}, CapCase{"below_one", "0.5", std::nullopt},
                    CapCase{"negative", "-1", std::nullopt}, CapCase{"negative_after_blank", " -2", std::nullopt},
                    CapCase{"hexadecimal_is_zero", "0x3", std::nullopt}, CapCase{"infinity", "Infinity", 8},
                    CapCase{"minus_infinity", "-Infinity", 8}, CapCase{"lower_infinity", "infinity", 8},
                    CapCase{"too_large", "1e999", 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
