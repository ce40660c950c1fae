/*
 * Checks that the owlery reports the fixture's temporary home as its home directory.
 */
#include "common/owlery.hpp"
#include "support/support.hpp"

namespace {
using zol::test::TempHome;
TEST_F(TempHome, Placeholder) { EXPECT_EQ(zol::owlery::home_dir(), home()); }
}  // namespace
