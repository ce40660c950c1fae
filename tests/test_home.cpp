/*
 * Checks where the library puts its home directory, when it refuses one, and who may read what it
 * makes there. The tests steer the lookup through environment variables: TempHome supplies a fresh
 * directory that ZOL_HOME names, and DefaultHome also points the variables of the fallback rule
 * into it. A refusal arrives as a thrown zol::Stop, which stop_message() turns into text, so the
 * wording of the messages is checked too. Later tests fill a home through the spool, settings and
 * inbox calls, then walk the result for mode bits or read its access lists. Environment, working
 * directory and umask belong to the whole process, so a change to them has to be undone before the
 * next test.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "common/owl_id.hpp"
#include "common/spool_db.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace zol::home;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zol::test::ScopedEnv;
using zol::test::ScopedUmask;
using zol::test::TempDir;
using zol::test::TempHome;

namespace {

std::string utf8(const fs::path& p) { return zol::platform::path_to_utf8(p); }

// The message of the zol::Stop that f throws, or "" when it returns.
template <class F>
std::string stop_message(F f) {
  try {
    f();
  } catch (const zol::Stop& e) {
    return e.what();
  }
  // An exception of another type is not caught here and fails the test. A Stop with an empty text
  // would look the same as a normal return.
  return "";
}

// ---------------------------------------------------------------- home ----

TEST_F(TempHome, ZolHomeIsTakenAsItStandsAndExistingOneIsNotTouched) {
  EXPECT_EQ(home_dir(), home());
  // home_dir() has already run on the line above, so an empty directory shows that it added
  // nothing to a home that was there.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_EQ(settings_path(), home() / "settings.json");
  // Asking for the path only names the file; it must not bring it into being.
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(TempHome, MissingZolHomeIsCreatedWithEveryLevel) {
  const fs::path deep = home() / "a" / "b" / "c";
  // None of a, b and c exists yet, so the single owlery_dir() call below has to make four levels:
  // the three of the home, then owlery.
  ScopedEnv env("ZOL_HOME", utf8(deep));
  EXPECT_EQ(owlery_dir(), deep / "owlery");
  EXPECT_TRUE(fs::is_directory(deep / "owlery"));
}

TEST_F(TempHome, RelativeZolHomeLiesBelowTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // The relative value is resolved against the working directory, so this keeps the folders it
  // makes inside the test's own directory.
  fs::current_path(home());
  ScopedEnv env("ZOL_HOME", "rel/home");
  const fs::path got = home_dir();
  // Go back before the checks, so that a failing one cannot leave later tests in a directory that
  // is about to be removed.
  fs::current_path(old);
  // The path is returned as relative as it was given, not made absolute.
  EXPECT_EQ(got, fs::path("rel") / "home");
  EXPECT_TRUE(fs::is_directory(home() / "rel" / "home"));
}

TEST_F(TempHome, HomeChangeTakesEffectAtTheNextCall) {
  const fs::path first = owlery_dir();
  ScopedEnv env("ZOL_HOME", utf8(home() / "second"));
  // The variable is read again here: a home remembered from the first call would make both paths
  // equal.
  const fs::path second = owlery_dir();
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(fs::is_directory(second));
}

TEST_F(TempHome, PerchDirsCreateTheOwleryButNoPerch) {
  EXPECT_EQ(perch_dir("render-owl"), home() / "owlery" / "render-owl");
  // A hyphen alone does not nest a perch: render-owl lies directly in the owlery, while scout-w2
  // goes into the nested folder of scout.
  EXPECT_EQ(perch_dir("scout-w2"), home() / "owlery" / "scout" / "nested" / "scout-w2");
  EXPECT_TRUE(fs::is_directory(home() / "owlery"));
  // Neither render-owl nor the parent scout was made by asking for the paths.
  EXPECT_TRUE(fs::is_empty(home() / "owlery"));
}

// The default home is used when ZOL_HOME gives none; every variable that
// the rule reads points into this test's own directory.
class DefaultHome : public TempHome {
 protected:
  // What an unset, empty or non-text ZOL_HOME falls back to.
  fs::path expected_default() const {
    // Windows takes LOCALAPPDATA first and other systems XDG_DATA_HOME; both get "zol" appended.
    return zol::platform::is_windows ? home() / "local" / "zol" : home() / "xdg" / "zol";
  }
  // Each variable leads to a folder of its own name, so the resulting path tells which one the
  // rule used. The initialisers call home(), which works because the TempHome base is built before
  // these members; they are also destroyed before it.
  ScopedEnv local_{"LOCALAPPDATA", utf8(home() / "local")};
  ScopedEnv profile_{"USERPROFILE", utf8(home() / "profile")};
  ScopedEnv xdg_{"XDG_DATA_HOME", utf8(home() / "xdg")};
  ScopedEnv posix_home_{"HOME", utf8(home() / "posix-home")};
};

TEST_F(DefaultHome, ZolHomeUnsetOrEmptyGivesTheDefault) {
  {
    // std::nullopt stands for a variable that is absent, as opposed to the empty string set in the
    // second block.
    ScopedEnv unset("ZOL_HOME", std::nullopt);
    EXPECT_EQ(home_dir(), expected_default());
    EXPECT_TRUE(fs::is_directory(expected_default()));
  }
  {
    ScopedEnv empty("ZOL_HOME", "");
    EXPECT_EQ(home_dir(), expected_default());
  }
}

// A variable that names the home but holds no text (invalid UTF-8 on POSIX,
// a lone surrogate on Windows) stops the program with its name, rather than
// sending the messages to the next rule's home.
TEST_F(DefaultHome, HomeVariableThatIsNotTextStopsAndNamesIt) {
  struct Case {
    const char* variable;
    bool read_here;  // the rule of this OS reads it
    fs::path next;   // where the next rule would put the home
  };
  // Each row's last path is what a silent fallback would produce. With a broken LOCALAPPDATA, for
  // instance, the Windows rule would go on to USERPROFILE and end in profile/AppData/Local/zol.
  const Case cases[] = {
      {"ZOL_HOME", true, expected_default()},
      {"LOCALAPPDATA", zol::platform::is_windows, home() / "profile" / "AppData" / "Local" / "zol"},
      {"XDG_DATA_HOME", !zol::platform::is_windows, home() / "posix-home" / ".local" / "share" / "zol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Two of the three rows run on either system: ZOL_HOME and the one variable that its default
    // rule reads first.
    if (!c.read_here) continue;
    // A usable ZOL_HOME would win before the default rule looks at the variable under test.
    ScopedEnv unset("ZOL_HOME", std::nullopt);
    // set_env_not_unicode() changes the variable directly, so this scope is opened for its end,
    // where the earlier value comes back.
    ScopedEnv restore(c.variable, std::nullopt);
    zol::test::set_env_not_unicode(c.variable);
    // Makes sure the broken value really reads as broken; otherwise the messages below would be
    // tested against an ordinary path.
    ASSERT_EQ(zol::platform::get_env(c.variable).error(), zol::platform::EnvError::NotUnicode);
    const std::string expected =
        std::string(c.variable) + " is not valid Unicode: set it to the path of a folder, or remove it, and try again";
    EXPECT_EQ(stop_message([] { (void)locate_home(); }), expected);
    EXPECT_EQ(stop_message([] { (void)home_dir(); }), expected);
    EXPECT_EQ(stop_message([] { (void)owlery_path(); }), expected);
    EXPECT_FALSE(fs::exists(c.next)) << "the next rule's home was made";
  }
}

TEST_F(DefaultHome, LocateHomeSaysWhereHomeDirLooksAndWhyAndCreatesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> zol_home;
    fs::path path;
    HomeSource source;
  };
  const Case cases[] = {
      {"absolute", utf8(home() / "a" / "b"), home() / "a" / "b", HomeSource::ZolHome},
      {"relative", "rel/home", fs::path("rel") / "home", HomeSource::ZolHome},
      {"unset", std::nullopt, expected_default(), HomeSource::Default},
      {"empty", "", expected_default(), HomeSource::Default},
  };
  const fs::path old = fs::current_path();
  fs::current_path(home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("ZOL_HOME", c.zol_home);
    const auto found = locate_home();
    EXPECT_EQ(found.path, c.path);
    EXPECT_EQ(found.source, c.source);
    // This has to come before the home_dir() call below, which does create the folders; here only
    // locate_home() has run.
    EXPECT_TRUE(fs::is_empty(home()));
    EXPECT_EQ(home_dir(), found.path) << "home_dir() looks elsewhere";
    // Clears what home_dir() made for this row, such as a/b, since the next row again expects an
    // empty directory after locate_home().
    for (const auto& entry : fs::directory_iterator(home())) fs::remove_all(entry.path());
  }
  fs::current_path(old);
}

TEST_F(DefaultHome, WindowsRule) {
  // GTEST_SKIP() returns from the test body, so nothing below runs on other systems.
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "the Windows default-home rule applies on Windows";
  ScopedEnv unset("ZOL_HOME", std::nullopt);
  {
    // An empty LOCALAPPDATA counts as missing, and the rule moves on to USERPROFILE.
    ScopedEnv empty("LOCALAPPDATA", "");
    EXPECT_EQ(default_home_dir(), home() / "profile" / "AppData" / "Local" / "zol");
  }
  {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv empty_profile("USERPROFILE", "");
    // An empty USERPROFILE, unlike an empty LOCALAPPDATA, is accepted as a value: nothing stands
    // before AppData, and the home becomes a relative path.
    EXPECT_EQ(default_home_dir(), fs::path("AppData") / "Local" / "zol");
  }
  {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(stop_message([] { home_dir(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    // Same variable, other cause: the ending of the message tells an absent USERPROFILE from an
    // unreadable one. The no_profile scope above still restores it.
    zol::test::set_env_not_unicode("USERPROFILE");
    EXPECT_EQ(stop_message([] { home_dir(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not valid unicode");
  }
}

TEST_F(DefaultHome, PosixRule) {
  if constexpr (zol::platform::is_windows) GTEST_SKIP() << "the XDG default-home rule applies off Windows";
  ScopedEnv unset("ZOL_HOME", std::nullopt);
  {
    // A relative XDG_DATA_HOME is passed over, so the home comes from HOME as if the variable were
    // not set.
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(default_home_dir(), home() / "posix-home" / ".local" / "share" / "zol");
  }
  {
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(default_home_dir(), home() / "posix-home" / ".local" / "share" / "zol");
    // Opened after the check above because that one still needs HOME; from here on neither
    // variable is left to build a path from.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(stop_message([] { home_dir(); }), "HOME must be set: environment variable not found");
  }
}

TEST_F(TempHome, StopsWhenADirectoryCannotBeCreated) {
  // A plain file where a folder is needed makes creation fail.
  zol::test::write_bytes(home() / "file", "x");
  {
    ScopedEnv env("ZOL_HOME", utf8(home() / "file"));
    EXPECT_EQ(home_dir(), home() / "file");  // a plain file is returned as it is
    // The home itself exists, so the failure shows one level further down, when owlery is to be
    // made inside a file. Only the start of the message is compared, as the rest comes from the
    // cause of the failure.
    EXPECT_THAT(stop_message([] { owlery_dir(); }), StartsWith("Failed to create owlery directory: "));
  }
  {
    ScopedEnv env("ZOL_HOME", utf8(home() / "file" / "below"));
    EXPECT_THAT(stop_message([] { home_dir(); }), StartsWith("Failed to create ZOL_HOME directory: "));
  }
  {
    ScopedEnv unset("ZOL_HOME", std::nullopt);
    // Both variables lead to the file because each system reads just one of them; the default home
    // would then be file/zol.
    ScopedEnv local("LOCALAPPDATA", utf8(home() / "file"));
    ScopedEnv xdg("XDG_DATA_HOME", utf8(home() / "file"));
    EXPECT_THAT(stop_message([] { home_dir(); }), StartsWith("Failed to create zol home directory: "));
  }
}

// A home that Windows would make under another name, or as a device, or not
// at all, is refused there before anything is made, with the part that is
// wrong; elsewhere these are plain names.
struct UnholdableCase {
  const char* name;  // below the test's home, '\' separating folders on Windows
  const char* part;  // the part refused on Windows
};

// GoogleTest finds this overload by the argument's type; without it a case would be printed as raw
// bytes.
void PrintTo(const UnholdableCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class UnholdableHome : public TempHome, public ::testing::WithParamInterface<UnholdableCase> {};

// The text of `dir` joined with `name`, which may hold separators of its own.
std::string below(const fs::path& dir, std::string_view name) {
  // Joined as text so that the name reaches ZOL_HOME as written. Off Windows the backslash in
  // CON\x is an ordinary character of one folder name.
  return utf8(dir) + (zol::platform::is_windows ? "\\" : "/") + std::string(name);
}

TEST_P(UnholdableHome, IsRefusedOnWindowsBeforeAnythingIsMade) {
  const auto& c = GetParam();
  const std::string path = below(home(), c.name);
  // The message quotes the whole home but blames a single part: for CON\x the path ends in CON\x
  // and the part is CON. The "?" is there for a part in which windows_name_fault() finds no fault,
  // and makes the comparison on Windows fail.
  const std::string fault = "Windows cannot hold the home \"" + path + "\" as written: the folder name \"" + c.part +
                            "\" " + std::string(zol::owl_id::windows_name_fault(c.part).value_or("?"));
  // The order matters off Windows, where these calls succeed: enqueue stores the message that
  // lease_messages then leases, and the count after the loop relies on both.
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"home_dir", [] { (void)home_dir(); }},
      {"owlery_dir", [] { (void)owlery_dir(); }},
      {"settings_path", [] { (void)settings_path(); }},
      {"owlery_path", [] { (void)owlery_path(); }},
      {"enqueue", [] { (void)zol::spool::enqueue("owl", "b", "hi"); }},
      {"lease_messages", [] { (void)zol::spool::lease_messages("owl", std::chrono::seconds(60)); }},
      {"inbox", [] { (void)zol::inbox::Inbox::open("owl"); }},
  };
  {
    ScopedEnv env("ZOL_HOME", path);
    for (const auto& [what, use] : uses) {
      SCOPED_TRACE(what);
      if constexpr (zol::platform::is_windows) {
        // Each entry point must give the same text, whichever is called first, and leave the
        // directory empty for the next.
        EXPECT_EQ(stop_message(use), "Failed to create ZOL_HOME directory: " + fault);
        EXPECT_TRUE(fs::is_empty(home())) << "something was made";
      } else {
        EXPECT_EQ(stop_message(use), "");
      }
    }
    if constexpr (!zol::platform::is_windows) {
      EXPECT_TRUE(fs::is_directory(fs::path(path) / "owlery" / "owl"));
      // Leased by the row above, still there.
      const auto waiting = zol::spool::pending_messages("owl");
      ASSERT_TRUE(waiting) << waiting.error().message();
      EXPECT_EQ(waiting->size(), 1u);
      // Off Windows the test ends here; what follows expects a refusal.
      return;
    }
  }
  // The default home under a LOCALAPPDATA that Windows cannot hold.
  ScopedEnv unset("ZOL_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", path);
  // The home quoted now ends in "zol", which is a fine name, yet the part blamed is the same as
  // before, because the fault lies in a folder above it. For CON\x the home is CON\x\zol and the
  // part is still CON.
  const std::string default_fault = "Windows cannot hold the home \"" + below(fs::path(path), "zol") +
                                    "\" as written: the folder name \"" + c.part + "\" " +
                                    std::string(zol::owl_id::windows_name_fault(c.part).value_or("?"));
  EXPECT_EQ(stop_message([] { (void)home_dir(); }), "Failed to create zol home directory: " + default_fault);
  EXPECT_TRUE(fs::is_empty(home())) << "something was made";
}

INSTANTIATE_TEST_SUITE_P(Table, UnholdableHome,
                         ::testing::Values(UnholdableCase{"sp ", "sp "}, UnholdableCase{"dot.", "dot."},
                                           UnholdableCase{"COM1", "COM1"}, UnholdableCase{"CON\\x", "CON"},
                                           UnholdableCase{"nul.txt\\x", "nul.txt"},
                                           UnholdableCase{"lpt1.log", "lpt1.log"}, UnholdableCase{"a<b", "a<b"},
                                           UnholdableCase{"a|b\\x", "a|b"}),
                         [](const auto& info) {
                           std::string name;
                           for (const char ch : std::string_view(info.param.name)) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // and they must differ: "CON\x" becomes CON_x and "a|b\x" becomes
                             // a_b_x, apart from a_b for "a<b". The cast is needed because
                             // std::isalnum is undefined for negative values.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// What the refusal must let through: a drive, a relative path, "..",
// forward slashes, a \\?\ prefix. (A name that only \\?\ keeps, "sp ", is
// tried by zol_cli_home_refused, whose clean-up runs outside Wine.)
TEST_F(TempHome, HomesThatWindowsHoldsKeepWorking) {
  struct Case {
    const char* what;
    std::string home;  // as given in ZOL_HOME
    fs::path made;     // the home that must exist after
    bool windows_only;
  };
  const std::string sep = zol::platform::is_windows ? "\\" : "/";
  std::string forward = below(home(), "fwd");
  std::ranges::replace(forward, '\\', '/');
  // In the "dot dot" row, x/../up must end at up, although x does not exist beforehand. The last
  // two rows use forms of path that mean something on Windows alone.
  const std::vector<Case> cases{
      {"absolute", below(home(), "abs"), home() / "abs", false},
      {"relative", "rel" + sep + "home", home() / "rel" / "home", false},
      {"dot dot", below(home(), "x" + sep + ".." + sep + "up"), home() / "up", false},
      {"forward slashes", forward, home() / "fwd", true},
      {"verbatim prefix", "\\\\?\\" + below(home(), "lit"), home() / "lit", true},
  };
  const fs::path old = fs::current_path();
  // Needed by the relative row, whose home is expected at rel/home below this directory.
  fs::current_path(home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.windows_only && !zol::platform::is_windows) continue;
    ScopedEnv env("ZOL_HOME", c.home);
    // Two kinds of failure are caught: a Stop becomes the text compared with "", and an error
    // returned by enqueue() trips the inner ASSERT_TRUE. That one leaves just the lambda, so the
    // lease below checks again that the message is there.
    ASSERT_EQ(stop_message([] { ASSERT_TRUE(zol::spool::enqueue("owl", "b", "hi")); }), "");
    const auto leased = zol::spool::lease_messages("owl", std::chrono::seconds(60));
    ASSERT_TRUE(leased) << leased.error().message();
    EXPECT_EQ(leased->size(), 1u);
    EXPECT_TRUE(fs::is_directory(c.made / "owlery" / "owl")) << utf8(c.made);
  }
  fs::current_path(old);
}

// ------------------------------------------------- what the library makes ----

constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;

fs::perms mode_of(const fs::path& p) {
  std::error_code ec;
  // A symbolic link is judged itself, not its target. If the lookup fails, the status holds
  // fs::perms::unknown, which the mask turns into all bits set, so a file that cannot be examined
  // counts as open to others.
  return fs::symlink_status(p, ec).permissions() & fs::perms::mask;
}

// What a sender, a listening owl, a reader and a settings change make in a
// home that does not exist yet.
void use_the_home() {
  // An ASSERT in a helper returns from the helper alone, which is why callers wrap this function
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(zol::spool::enqueue("owl", "b", "secret"));
  // Gets a perch nested under that of owl, with a spool of its own, so the lease for owl below
  // still finds exactly one message.
  ASSERT_TRUE(zol::spool::enqueue("owl-w1", "b", "secret"));
  const auto changed = zol::sync_settings::update_sync_settings([](auto& s) { s.consecutive_failures = 1; });
  ASSERT_TRUE(changed) << changed.error().message();
  const auto leased = zol::spool::lease_messages("owl", std::chrono::seconds(60));
  ASSERT_TRUE(leased && leased->size() == 1);
  const std::vector<std::int64_t> ids{leased->front().id};
  ASSERT_TRUE(zol::spool::ack_messages("owl", ids));
}

TEST(PrivateFiles, WhatTheLibraryMakesIsItsOwnersAloneWhateverTheUmask) {
  if constexpr (zol::platform::is_windows) {
    GTEST_SKIP() << "POSIX mode bits; on Windows the home's access list keeps others out "
                    "(PrivateFiles.AHomeMadeOutsideTheProfileGetsAProtectedAccessList)";
  }
  // Neither mask hides a careless mode: a file created with 0666 ends as 0644 under 022 and stays
  // 0666 under 000, both readable by others.
  for (const unsigned mask : {0022u, 0000u}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", mask);
    SCOPED_TRACE(std::string("umask ") + octal);
    const ScopedUmask umask(mask);
    const TempDir dir;
    // Two levels are missing, so the parent folder made on the way to the home is checked as well.
    const ScopedEnv env("ZOL_HOME", utf8(dir.path() / "made" / "zol"));
    ASSERT_NO_FATAL_FAILURE(use_the_home());
    auto inbox = zol::inbox::Inbox::open("listener");
    ASSERT_TRUE(inbox) << inbox.error().message();
    // An open connection keeps the spool's -wal and -shm files there.
    auto held = zol::spool::open_existing_spool(perch_dir("owl"));
    ASSERT_TRUE(held && *held);

    std::set<std::string> names;
    std::vector<std::string> open_to_others;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      names.insert(utf8(entry.path().filename()));
      // A single group or other bit is enough, for directories and files alike.
      if ((mode_of(entry.path()) & kOthers) != fs::perms::none) {
        open_to_others.push_back(utf8(entry.path()));
      }
    }
    // Guards the check below, which would also pass if the walk had met few files or none.
    for (const char* name :
         {"made", "zol", "owlery", ".registry", "owl", "nested", "owl-w1", "spool.db", "spool.db-wal", "spool.db-shm",
          ".has-messages", "listener", "ready", "settings.json", "settings.json.lock"}) {
      EXPECT_TRUE(names.contains(name)) << name << " was not made";
    }
    EXPECT_THAT(open_to_others, ::testing::IsEmpty());
    // Closed explicitly so that an error is seen.
    ASSERT_TRUE(inbox->close());
  }
}

TEST(PrivateFiles, WhatWasThereKeepsItsMode) {
  if constexpr (zol::platform::is_windows) GTEST_SKIP() << "POSIX mode bits";
  const ScopedUmask umask(0022);
  const TempDir dir;
  const fs::path home = dir.path() / "zol";
  const ScopedEnv env("ZOL_HOME", utf8(home));
  ASSERT_NO_FATAL_FAILURE(use_the_home());
  struct Case {
    fs::path path;
    fs::perms mode;
  };
  // All of these are wider than what the library makes itself, so tightening an existing path
  // would show as a changed mode.
  const std::vector<Case> cases{{home, static_cast<fs::perms>(0755)},
                                {home / "owlery" / "owl", static_cast<fs::perms>(0755)},
                                {home / "owlery" / "owl" / "spool.db", static_cast<fs::perms>(0644)},
                                {home / "settings.json", static_cast<fs::perms>(0644)},
                                {home / "settings.json.lock", static_cast<fs::perms>(0644)}};
  for (const auto& c : cases) fs::permissions(c.path, c.mode);
  // The second round goes through the same calls on paths that now exist, the settings update
  // included.
  ASSERT_NO_FATAL_FAILURE(use_the_home());
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << utf8(c.path);
}

TEST(PrivateFiles, AHomeMadeOutsideTheProfileGetsAProtectedAccessList) {
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "access lists are Windows'";
  const std::string user = zol::test::user_sid();
  ASSERT_FALSE(user.empty());
  const std::vector<std::string> owners{user, "S-1-5-18", "S-1-5-32-544"};
  const TempDir probe;
  // Tried on a throwaway directory first, so that a system without protected lists skips the test
  // with its reason and does not fail it.
  if (auto why = zol::test::protected_lists_unsupported(probe.path())) GTEST_SKIP() << *why;
  struct Case {
    const char* what;
    bool in_profile;
  };
  for (const auto& c : {Case{"outside the profile", false}, Case{"in the profile", true}}) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const TempDir elsewhere;
    // The home is dir/zol in both cases; what moves is the profile, which either contains it or
    // lies in an unrelated directory.
    const fs::path profile = c.in_profile ? dir.path() : elsewhere.path();
    const ScopedEnv local("LOCALAPPDATA", utf8(profile));
    const ScopedEnv user_profile("USERPROFILE", utf8(profile));
    const ScopedEnv env("ZOL_HOME", utf8(dir.path() / "zol"));
    ASSERT_TRUE(zol::spool::enqueue("owl", "b", "secret"));
    const auto home = zol::test::access_list(dir.path() / "zol");
    ASSERT_TRUE(home) << home.error();
    const auto spool = zol::test::access_list(perch_dir("owl") / "spool.db");
    ASSERT_TRUE(spool) << spool.error();
    if (c.in_profile) {
      // No list of the library's own is expected here, so the checks below would not apply.
      EXPECT_FALSE(home->is_protected) << "the profile's own list is left to apply";
      continue;
    }
    // The home must allow exactly these three, in any order. For spool.db each entry has to be one
    // of them, but a missing one is not reported.
    EXPECT_THAT(home->allowed, ::testing::UnorderedElementsAreArray(owners));
    for (const auto& sid : spool->allowed) EXPECT_THAT(owners, ::testing::Contains(sid)) << "spool.db";
  }
}

// ------------------------------------------------------------ settings ----

}  // namespace
