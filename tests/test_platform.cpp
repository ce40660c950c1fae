#include <chrono>
#include <iterator>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace zol::platform;
using zol::test::ScopedEnv;

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Validation) { EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii_with_nul", std::string("a\0b", 3), true},
                      Utf8Case{"two_byte", "\xC3\xA9", true}, Utf8Case{"em_dash", "\xE2\x80\x94", true},
                      Utf8Case{"four_byte_max", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", false}, Utf8Case{"overlong_nul", "\xC0\x80", false},
                      Utf8Case{"overlong_three", "\xE0\x9F\xBF", false}, Utf8Case{"surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"lone_continuation", "\x80", false}, Utf8Case{"truncated", "\xE2\x80", false},
                      Utf8Case{"bad_continuation", "\xE2\x28\xA1", false}, Utf8Case{"ff", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Env, UnsetEmptyAndNotTextAreTold) {
  const std::string name = "ZOL_TEST_ENV_PROBE";
  ScopedEnv restore(name, std::nullopt);
  EXPECT_EQ(get_env(name).error(), EnvError::NotPresent);
  ASSERT_TRUE(set_env(name, ""));
  EXPECT_EQ(get_env(name).value_or("unset"), "");
  ASSERT_TRUE(set_env(name, "caf\xC3\xA9 \xE2\x80\x94 x"));
  EXPECT_EQ(get_env(name).value_or(""), "caf\xC3\xA9 \xE2\x80\x94 x");
  const std::string long_value(5000, 'v');  // longer than any first guess at a buffer
  ASSERT_TRUE(set_env(name, long_value));
  EXPECT_EQ(get_env(name).value_or(""), long_value);
  zol::test::set_env_not_unicode(name);
  EXPECT_EQ(get_env(name).error(), EnvError::NotUnicode);
  ASSERT_TRUE(remove_env(name));
  EXPECT_EQ(get_env(name).error(), EnvError::NotPresent);
  EXPECT_TRUE(remove_env(name));  // removing an unset variable is no error
}

TEST(Fs, Utf8PathsRoundTrip) {
  zol::test::TempDir dir;
  const fs::path p = dir.path() / path_from_utf8("\xC3\xA9t\xC3\xA9 \xE2\x80\x94");
  ASSERT_TRUE(zol::platform::create_directories(p / "a"));
  EXPECT_TRUE(zol::platform::create_directories(p / "a"));  // already there
  ASSERT_TRUE(zol::platform::write_file(p / "f", "one"));
  EXPECT_EQ(zol::platform::read_file(p / "f").value_or(""), "one");
  ASSERT_TRUE(zol::platform::replace_file(p / "f", "two"));
  EXPECT_EQ(zol::platform::read_file(p / "f").value_or(""), "two");
  EXPECT_EQ(path_to_utf8(p.filename()), "\xC3\xA9t\xC3\xA9 \xE2\x80\x94");
  EXPECT_FALSE(zol::platform::read_file(p / "missing"));
  EXPECT_FALSE(zol::platform::create_directories(p / "f" / "below"));
}

// Beside a name this long no longer name fits (255 bytes a name, on both
// systems): the temporary file cannot be made, though the file itself could
// be written in place.
TEST(Fs, ReplaceWithoutATemporaryFileLeavesTheFileAsItWas) {
  zol::test::TempDir dir;
  const fs::path p = dir.path() / std::string(250, 'n');
  zol::test::write_bytes(p, "old bytes");
  ASSERT_EQ(zol::test::read_bytes(p), "old bytes");
  EXPECT_FALSE(zol::platform::replace_file(p, "new bytes"));
  EXPECT_EQ(zol::test::read_bytes(p), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A read-only file: on POSIX the rename replaces it and the new file keeps
// the mode; Windows refuses to replace a read-only file, and so does the
// save, leaving it as it was.
TEST(Fs, ReadOnlyFileIsReplacedOnPosixAndRefusedOnWindows) {
  zol::test::TempDir dir;
  const fs::path p = dir.path() / "f";
  zol::test::write_bytes(p, "old");
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto replaced = zol::platform::replace_file(p, "new");
  if constexpr (is_windows) {
    EXPECT_FALSE(replaced);
    EXPECT_EQ(zol::test::read_bytes(p), "old");
  } else {
    EXPECT_TRUE(replaced);
    EXPECT_EQ(zol::test::read_bytes(p), "new");
  }
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(p, fs::perms::owner_all);  // so that the directory can be removed
}

ZOL_TEST_CHILD(exit_with) { return std::stoi(args[0]); }

ZOL_TEST_CHILD(sleep_long) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

TEST(Process, ExitCodesComeBack) {
  for (int code : {0, 3, 42}) {
    auto child = zol::test::spawn_child("exit_with", {std::to_string(code)});
    EXPECT_EQ(child.wait().value_or(-1), code);
  }
}

TEST(Process, MissingProgramFailsToStart) {
  zol::test::TempDir empty;
  ScopedEnv path("PATH", path_to_utf8(empty.path()));
  EXPECT_FALSE(spawn("zol-no-such-program", {}));
}

TEST(Process, KilledOrDroppedChildrenAreGone) {
  auto child = zol::test::spawn_child("sleep_long", {}, {Stdio::Null, Stdio::Null, Stdio::Null});
  const std::uint32_t pid = child.id();
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(child.try_wait().value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_TRUE(child.kill());
  EXPECT_TRUE(child.wait());
  EXPECT_FALSE(process_alive(pid));

  std::uint32_t dropped = 0;
  {
    auto other = zol::test::spawn_child("sleep_long");
    dropped = other.id();
  }
  EXPECT_FALSE(process_alive(dropped));
}

TEST(Process, OwnProcessIsAliveAndZeroIsNot) {
  EXPECT_TRUE(process_alive(current_process_id()));
  EXPECT_FALSE(process_alive(0));
  EXPECT_TRUE(fs::exists(current_executable()));
}

}  // namespace
