/*
 * Checks the platform layer against the running system: text validation, environment variables,
 * files and locks, and the life of child processes. Tables of cases feed the parameterized tests,
 * while the rest set up one situation and follow it step by step. A body under ZOL_TEST_CHILD runs
 * in a process of its own, started by name through spawn_child, and what it returns comes back as
 * the exit code. Process tests copy the pid out of the Child while they still hold it, then ask
 * process_alive about that number, before or after the child is reaped or dropped. File tests each
 * work in their own temporary directory, so they share no paths.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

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

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores. The bytes are a std::string because a case may contain a NUL.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Validation) { EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid); }

// The cases sit on the edges of the encoding. F4 8F BF BF is U+10FFFF, the last code point, and F4
// 90 80 80 would be 0x110000, one past it. E0 9F BF would spell U+07FF in three bytes where two
// suffice, and ED A0 80 would be the surrogate U+D800. The explicit length 3 keeps the NUL and the
// "b" after it, where a plain literal would end at "a".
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
  // Starts with the variable unset, whatever the caller's environment holds; the first expectation
  // depends on it.
  ScopedEnv restore(name, std::nullopt);
  EXPECT_EQ(get_env(name).error(), EnvError::NotPresent);
  ASSERT_TRUE(set_env(name, ""));
  // The fallback differs from the expected value, so an error cannot pass for a variable that is
  // set but empty.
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
  // Neither the accented letters nor the dash are ASCII, so every call below has to carry the name
  // through the system's own path encoding.
  const fs::path p = dir.path() / path_from_utf8("\xC3\xA9t\xC3\xA9 \xE2\x80\x94");
  ASSERT_TRUE(zol::platform::create_directories(p / "a"));
  EXPECT_TRUE(zol::platform::create_directories(p / "a"));  // already there
  ASSERT_TRUE(zol::platform::write_file(p / "f", "one"));
  EXPECT_EQ(zol::platform::read_file(p / "f").value_or(""), "one");
  ASSERT_TRUE(zol::platform::replace_file(p / "f", "two"));
  EXPECT_EQ(zol::platform::read_file(p / "f").value_or(""), "two");
  EXPECT_EQ(path_to_utf8(p.filename()), "\xC3\xA9t\xC3\xA9 \xE2\x80\x94");
  EXPECT_FALSE(zol::platform::read_file(p / "missing"));
  // "f" is a regular file by now, so no directory can be made below it.
  EXPECT_FALSE(zol::platform::create_directories(p / "f" / "below"));
}

struct DirsCase {
  const char* name;
  const char* below;  // made beside the temporary directory first: "" for nothing, "f" for a file
  std::vector<std::string> parts;
  // Expected both as the result of the call and as the answer of is_directory afterwards, so a
  // success that made nothing fails the test, as does a refusal that left a directory.
  bool made;
};

class CreateDirectories : public ::testing::TestWithParam<DirsCase> {};

TEST_P(CreateDirectories, MakesWhatIsMissingAndNothingBelowAFile) {
  zol::test::TempDir dir;
  // Compared as a string_view because == on two const char* would compare addresses, not text.
  if (std::string_view(GetParam().below) == "f") zol::test::write_bytes(dir.path() / "f", "x");
  fs::path p = dir.path();
  // Appending an empty part adds only a separator: {"a", "b", ""} gives a path ending in "a/b/".
  // The ".." is kept as well, since /= does not normalize.
  for (const auto& part : GetParam().parts) p /= path_from_utf8(part);
  EXPECT_EQ(static_cast<bool>(zol::platform::create_directories(p)), GetParam().made);
  EXPECT_EQ(zol::platform::is_directory(p), GetParam().made);
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateDirectories,
                         ::testing::Values(DirsCase{"deep", "", {"a", "b", "c", "d"}, true},
                                           DirsCase{"trailing_separator", "", {"a", "b", ""}, true},
                                           DirsCase{"through_dot_dot", "", {"a", "..", "b"}, true},
                                           DirsCase{"the_file_itself", "f", {"f"}, false},
                                           DirsCase{"below_a_file", "f", {"f", "a", "b"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Creators racing for one tree: each finds some levels made by the others.
TEST(Fs, CreateDirectoriesRacesWithOtherCreators) {
  zol::test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c" / "d" / "e";
  std::vector<std::thread> threads;
  // Atomic because all eight threads may add to it. The threads only count, and the expectation is
  // checked once on the test's own thread.
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!zol::platform::create_directories(deep)) ++failed;
    });
  }
  // The threads use deep and failed by reference, so they must end before either is read for the
  // verdict or destroyed. Destroying a thread that is still joinable would also terminate the
  // program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(zol::platform::is_directory(deep));
}

TEST(Fs, StoredNameIsTheEntrysOwnName) {
  zol::test::TempDir dir;
  const std::string name = "Owl-\xC3\xA9";
  ASSERT_TRUE(zol::platform::create_directories(dir.path() / path_from_utf8(name)));
  EXPECT_EQ(stored_name(dir.path() / path_from_utf8(name)), name);
  EXPECT_EQ(stored_name(dir.path() / "missing"), std::nullopt);
  // Windows finds the entry under another case and tells its real name.
  const auto other_case = stored_name(dir.path() / path_from_utf8("OWL-\xC3\xA9"));
  EXPECT_EQ(other_case, is_windows ? std::optional(name) : std::nullopt);
  // A pattern is no name: it must not find the entry it would match.
  EXPECT_EQ(stored_name(dir.path() / "O*"), std::nullopt);
  EXPECT_EQ(stored_name(dir.path() / "Owl-??"), std::nullopt);
}

TEST(Fs, WriteNoFollowNeverWritesThroughALink) {
  zol::test::TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must capture nothing; all they need
    // comes in as arguments.
    bool (*plant)(const fs::path& at, const fs::path& outside);  // false: cannot here
    bool written;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) { return true; }, true},
      {"a file with content",
       [](const fs::path& at, const fs::path&) {
         // Longer than the "new" written later: a write that did not cut the file short would
         // leave "newle".
         zol::test::write_bytes(at, "stale");
         return true;
       },
       true},
      {"a symbolic link",
       [](const fs::path& at, const fs::path& target) {
         std::error_code ec;
         fs::create_symlink(target, at, ec);
         return !ec;
       },
       false},
      {"a dangling symbolic link",
       [](const fs::path& at, const fs::path& target) {
         std::error_code ec;
         // The target does not exist, so a write that followed the link would create "nowhere".
         // The check at the end of each round looks for exactly that.
         fs::create_symlink(target.parent_path() / "nowhere", at, ec);
         return !ec;
       },
       false},
      {"a hard link",
       [](const fs::path& at, const fs::path& target) {
         std::error_code ec;
         // A hard link is an ordinary entry for the same file, not a symbolic link, so a test for
         // symbolic links alone would let the write reach the outside file.
         fs::create_hard_link(target, at, ec);
         return !ec;
       },
       false},
      {"a directory", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); }, false},
  };
  int n = 0;
  std::string not_planted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written afresh for each case, so damage done in one round is not blamed on the next.
    zol::test::write_bytes(outside, "keep these bytes");
    // The number goes up even when planting fails, so each case gets a name that nothing from an
    // earlier round occupies.
    const fs::path at = dir.path() / ("marker-" + std::to_string(n++));
    if (!c.plant(at, outside)) {
      not_planted += std::string(not_planted.empty() ? "" : ", ") + c.what;
      continue;
    }
    const auto r = write_file_no_follow(at, "new");
    EXPECT_EQ(r.has_value(), c.written) << (r ? "written" : r.error().message());
    if (c.written) {
      EXPECT_EQ(zol::test::read_bytes(at), "new");
    }
    EXPECT_EQ(zol::test::read_bytes(outside), "keep these bytes");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  }
  // Decided only after the loop: a link that cannot be made here must not keep the other cases
  // from being checked. Elsewhere than on Windows it is a failure, not a skip.
  if (!not_planted.empty()) {
    if (is_windows) GTEST_SKIP() << "Wine implements no CreateSymbolicLinkW; not tried: " << not_planted;
    FAIL() << "cannot plant " << not_planted;
  }
}

// Beside a name this long no longer name fits (255 bytes a name, on both
// systems): the temporary file cannot be made, though the file itself could
// be written in place.
TEST(Fs, ReplaceWithoutATemporaryFileLeavesTheFileAsItWas) {
  zol::test::TempDir dir;
  // 250 bytes leave room for only five more under the limit of 255.
  const fs::path p = dir.path() / std::string(250, 'n');
  zol::test::write_bytes(p, "old bytes");
  ASSERT_EQ(zol::test::read_bytes(p), "old bytes");
  EXPECT_FALSE(zol::platform::replace_file(p, "new bytes"));
  EXPECT_EQ(zol::test::read_bytes(p), "old bytes");
  // The one entry is the file itself, so the failed attempt left nothing beside it.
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

// One holder at a time, in one process too: a second lock waits out its
// time and fails; once the first goes, it is taken at once. What is not a
// regular file is refused without a wait.
TEST(Fs, FileLockHasOneHolderAtATime) {
  zol::test::TempDir dir;
  const fs::path p = dir.path() / "x.lock";
  auto first = lock_file(p, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().message();
  // Taken before the call, so the measured time covers the whole wait and the lower bound below
  // holds.
  const auto start = std::chrono::steady_clock::now();
  const auto second = lock_file(p, std::chrono::milliseconds(300));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Replaces the held lock with an empty one, which lets the file go. The next attempt has no time
  // to wait, so it succeeds only if the release has already happened.
  first = {};
  EXPECT_TRUE(lock_file(p, std::chrono::milliseconds(0)));

  fs::create_directory(dir.path() / "dir.lock");
  // The long limit tells the two failures apart: a call that treated the directory as a busy lock
  // would sit here for a minute and then report timed_out.
  const auto on_directory = lock_file(dir.path() / "dir.lock", std::chrono::seconds(60));
  EXPECT_FALSE(on_directory);
  EXPECT_NE(on_directory.error(), std::errc::timed_out);
}

ZOL_TEST_CHILD(exit_with) { return std::stoi(args[0]); }

// Sleeps far longer than the tests need it to run, yet ends by itself, so one left behind does not
// stay forever.
ZOL_TEST_CHILD(sleep_long) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

TEST(Process, ExitCodesComeBack) {
  for (int code : {0, 3, 42}) {
    auto child = zol::test::spawn_child("exit_with", {std::to_string(code)});
    // No case expects -1, so a failed wait cannot match.
    EXPECT_EQ(child.wait().value_or(-1), code);
  }
}

TEST(Process, MissingProgramFailsToStart) {
  zol::test::TempDir empty;
  // PATH names an empty directory, so the result does not depend on what the machine has
  // installed.
  ScopedEnv path("PATH", path_to_utf8(empty.path()));
  EXPECT_FALSE(spawn("zol-no-such-program", {}));
}

TEST(Process, KilledOrDroppedChildrenAreGone) {
  auto child = zol::test::spawn_child("sleep_long", {}, {Stdio::Null, Stdio::Null, Stdio::Null});
  const std::uint32_t pid = child.id();
  EXPECT_TRUE(process_alive(pid));
  // There are two layers: the outer one says whether asking worked, and the inner one is empty
  // while the child runs. The fallback of -1 keeps a failed call from looking like a running
  // child.
  EXPECT_EQ(child.try_wait().value_or(std::optional<int>(-1)), std::nullopt);
  ASSERT_TRUE(child.kill());
  EXPECT_TRUE(child.wait());
  EXPECT_FALSE(process_alive(pid));

  std::uint32_t dropped = 0;
  {
    auto other = zol::test::spawn_child("sleep_long");
    dropped = other.id();
  }
  // Asked once, without polling: dropping the Child must have ended the process by the time the
  // block is left.
  EXPECT_FALSE(process_alive(dropped));
}

// Polls every 20 ms until the process is gone or the limit has passed. It needs only a pid, so it
// also serves for processes that are not children of this one, and it leaves the exit status for
// the parent to collect. The process is asked about before the clock is read, so one that is
// already dead gives true whatever the limit.
bool dies_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// --- liveness ----------------------------------------------------------------

enum class Subject { Own, Exited0, Exited259, ExitedAskedBeforeReaping, Running, Killed, DeniesQuery, IdZero };

struct LivenessCase {
  const char* name;
  Subject subject;
  bool alive;
  // googletest finds this by its name and prints the case's name instead of the raw bytes of the
  // struct.
  friend void PrintTo(const LivenessCase& c, std::ostream* out) { *out << c.name; }
};

class Liveness : public ::testing::TestWithParam<LivenessCase> {};

// The exited children stay unreaped on Windows terms: their Child still holds
// a handle, so the process can still be opened. Until its parent reaps it, an
// exited child still has an id the OS knows (a zombie; on Windows an open
// handle): it is dead all the same, and asking must not reap it behind the
// parent's back.
TEST_P(Liveness, FollowsTheProcessNotItsExitCode) {
  const zol::test::TempDir dir;
  // Lives outside the switch so that the child is still held when the final question is asked;
  // dropping it earlier would end the running ones.
  std::optional<Child> child;
  std::uint32_t pid = 0;
  switch (GetParam().subject) {
    case Subject::Own:
      pid = current_process_id();
      break;
    case Subject::Exited0:
    case Subject::Exited259:
      // 259 is STILL_ACTIVE, what Windows also reports for a running process.
      child = zol::test::spawn_child("exit_with", {GetParam().subject == Subject::Exited0 ? "0" : "259"});
      ASSERT_TRUE(child->wait());
      break;
    case Subject::ExitedAskedBeforeReaping: {
      child = zol::test::spawn_child("exit_with", {"0"});
      ASSERT_TRUE(dies_within(child->id(), std::chrono::seconds(30)));
      const auto status = child->try_wait();
      ASSERT_TRUE(status) << "the child was reaped by someone else: " << status.error().message();
      // Zero inside the optional means exited with code 0; an empty optional would mean still
      // running.
      EXPECT_EQ(*status, std::optional<int>(0));
      break;
    }
    case Subject::Running:
      child = zol::test::spawn_child("sleep_long");
      break;
    case Subject::Killed:
      child = zol::test::spawn_child("sleep_long");
      EXPECT_TRUE(process_alive(child->id()));
      ASSERT_TRUE(child->kill());
      // Must come before wait, which would reap the child: the case is about a killed process that
      // its parent has not yet collected.
      ASSERT_TRUE(dies_within(child->id(), std::chrono::seconds(30)));
      ASSERT_TRUE(child->wait());
      break;
    case Subject::DeniesQuery: {
      auto denying = zol::test::spawn_unqueryable_child(dir.path());
      if (!denying) GTEST_SKIP() << denying.error();
      child = std::move(*denying);
      break;
    }
    case Subject::IdZero:
      break;
  }
  // Own has set its pid above and IdZero keeps the initial 0; neither has a Child to ask.
  if (child) pid = child->id();
  EXPECT_EQ(process_alive(pid), GetParam().alive);
}

INSTANTIATE_TEST_SUITE_P(Cases, Liveness,
                         ::testing::Values(LivenessCase{"own_process", Subject::Own, true},
                                           LivenessCase{"exited_0", Subject::Exited0, false},
                                           LivenessCase{"exited_259", Subject::Exited259, false},
                                           LivenessCase{"exited_0_asked_before_reaping",
                                                        Subject::ExitedAskedBeforeReaping, false},
                                           LivenessCase{"running", Subject::Running, true},
                                           LivenessCase{"killed_asked_before_reaping", Subject::Killed, false},
                                           LivenessCase{"running_denies_query", Subject::DeniesQuery, true},
                                           LivenessCase{"id_zero", Subject::IdZero, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a group of its own ------------------------------------------------------

// Starts a sleeper of its own, publishes its pid, then stays a minute or ends
// at once; either way without unwinding, which would end the sleeper itself.
ZOL_TEST_CHILD(start_sleeper) {
  auto sleeper = zol::test::spawn_child("sleep_long", {}, {Stdio::Null, Stdio::Null, Stdio::Null});
  const fs::path file = path_from_utf8(args[0]);
  fs::path part = file;
  // += extends the file name without a separator, giving "sleeper.pid.part" in the same directory,
  // so the rename stays within one file system.
  part += ".part";
  zol::test::write_bytes(part, std::to_string(sleeper.id()));
  // The final name appears only once the number is complete. Written in place, a pid of 1234 could
  // be read as 12.
  fs::rename(part, file);
  if (args[1] == "stay") std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}

enum class Ending { Killed, Dropped, EndsByItself };

struct GroupCase {
  const char* name;
  Ending ending;
  friend void PrintTo(const GroupCase& c, std::ostream* out) { *out << c.name; }
};

class OwnGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(OwnGroup, NothingTheChildStartedOutlivesIt) {
  const zol::test::TempDir dir;
  const fs::path file = dir.path() / "sleeper.pid";
  const Ending ending = GetParam().ending;
  SpawnOptions options;
  options.own_group = true;
  // Declared outside the block because it is needed after the Child is gone.
  std::uint32_t sleeper = 0;
  {
    auto child = zol::test::spawn_child("start_sleeper",
                                        {path_to_utf8(file), ending == Ending::EndsByItself ? "end" : "stay"}, options);
    const std::string text = zol::test::read_when_written(file, std::chrono::seconds(60));
    // Stops here on empty text, since stoul would throw on it.
    ASSERT_FALSE(text.empty()) << "the child never published its sleeper";
    sleeper = static_cast<std::uint32_t>(std::stoul(text));
    EXPECT_TRUE(process_alive(sleeper));
    // Dropped has no branch: leaving the block destroys the Child, and that is the ending under
    // test.
    if (ending == Ending::Killed) {
      ASSERT_TRUE(child.kill());
      EXPECT_TRUE(child.wait());
    } else if (ending == Ending::EndsByItself) {
      EXPECT_EQ(child.wait().value_or(-1), 0);
    }
  }
  // The sleeper is the child's child, so it cannot be waited for and is polled instead. The limit
  // is well below its sixty seconds of sleep, so that simply running out its time is not normally
  // mistaken for ending with the group.
  EXPECT_TRUE(dies_within(sleeper, std::chrono::seconds(10))) << "the sleeper " << sleeper << " outlived its group";
}

INSTANTIATE_TEST_SUITE_P(Endings, OwnGroup,
                         ::testing::Values(GroupCase{"killed", Ending::Killed}, GroupCase{"dropped", Ending::Dropped},
                                           GroupCase{"ends_by_itself", Ending::EndsByItself}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Process, CurrentExecutableExists) { EXPECT_TRUE(fs::exists(current_executable())); }

}  // namespace
