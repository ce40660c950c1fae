#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/sync_prompt.hpp>
#include <zol/sync_settings.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

// Exit code 0 when the render, with the stand-in gh found, reports that it
// delivered nothing.
ZOL_TEST_CHILD(render_with_one_free_descriptor) {
  // One is enough to start gh and to read the settings, not for SQLite's
  // database, journal and index files.
  const zol::test::DescriptorLimit one_free(1);
  // Each failed precondition has its own code. Without gh the render would also report
  // NotDelivered, and the child would end with 0 without having tested the limit at all.
  if (!one_free.active()) return 3;
  if (!zol::sync_prompt::gh_cli_present()) return 4;
  return zol::sync_prompt::render_sync_prompt("render-owl") == zol::sync_prompt::RenderOutcome::NotDelivered ? 0 : 1;
}

namespace {

namespace fs = std::filesystem;
namespace platform = zol::platform;
using namespace std::chrono_literals;
using zol::sync_prompt::RenderOutcome;
using zol::sync_settings::SyncSettings;
using zol::sync_settings::SyncState;
using zol::test::ScopedEnv;
using zol::test::TempDir;
using zol::test::TempHome;

// FIPS 180-4 SHA-256, enough to pin a text's bytes without spelling them twice.
std::string sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string msg(data);
  // The length is taken from data and not from msg, because the padding added below must not count
  // towards it.
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Pads to whole 64-byte blocks: one 0x80 byte, zeros up to 56 bytes into a block, then 8 bytes
  // of length. "abc" becomes 3 + 1 + 52 + 8 = 64 bytes. A 56-byte text has no room left for the
  // length in its first block and grows to 56 + 1 + 63 + 8 = 128.
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  // Highest byte first, whatever the byte order of the machine: the 24 bits of "abc" give seven
  // zero bytes and then 0x18.
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (8 * i)) & 0xff);

  // n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined. The calls below
  // use 2 to 25.
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      // Builds each word from four bytes, highest first, so "abc" with its padding starts with
      // 0x61626380. The cast to unsigned char matters where char is signed: 0x80 would otherwise
      // widen to 0xffffff80 and overwrite the bytes already shifted in.
      for (int b = 0; b < 4; ++b) w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[off + 4 * i + b]);
    }
    // Each word is made from those 2, 7, 15 and 16 places before it, so the loop has to run
    // upwards. The sums are meant to wrap at 32 bits, which unsigned arithmetic guarantees.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy, because the state from before the block is still needed for the
    // addition after them.
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + maj;
      // The braced list is complete as a temporary before it is assigned, so every element on the
      // right is still the value from before this round. Assigning the elements one by one from
      // the front would spread new values down the array.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::uint32_t word : h) {
    // Takes the highest four bits first and keeps leading zeros, so each word gives 8 digits and
    // the digest 64.
    for (int i = 28; i >= 0; i -= 4) out += hex[(word >> i) & 0xf];
  }
  return out;
}

// Checks the helper on its own, so that a digest that differs in the envelope test points at the
// text and not at the hash.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Digests of the texts as written out by hand from the agreed wording.
constexpr std::string_view INSTRUCTIONS_SHA256 = "727b56d657c579931bd76d28b5bd045d18b02fe1950fcf3103f278ff47040ba0";
constexpr std::string_view ENVELOPE_SHA256 = "dcc77e5bacf038fc8bde156da1c998083d04b9c369aa5cf35037fc84996d9617";

// Pins the wording byte for byte: changing the instructions on purpose means changing both lengths
// and both digests, as well as the frame length in the live owl test.
TEST(SyncPromptEnvelope, IsTheFixedText) {
  const std::string envelope = zol::sync_prompt::sync_prompt_envelope();
  EXPECT_EQ(zol::sync_prompt::SYNC_PROMPT_SENDER, "ostrel-sync-prompt");
  // The length stands beside the digest because it shows whether text was added or removed, which
  // a digest cannot tell.
  EXPECT_EQ(zol::sync_prompt::SYNC_PROMPT_INSTRUCTIONS.size(), 1255u);
  EXPECT_EQ(sha256_hex(zol::sync_prompt::SYNC_PROMPT_INSTRUCTIONS), INSTRUCTIONS_SHA256);
  // The frame around the instructions, spelled out so a failure says where.
  EXPECT_EQ(envelope, "<zol-ostrel-sync-prompt>\n  <instructions>\n" +
                          std::string(zol::sync_prompt::SYNC_PROMPT_INSTRUCTIONS) +
                          "\n  </instructions>\n</zol-ostrel-sync-prompt>");
  // The 1255 bytes of instructions plus 86 of frame: 42 before them and 44 after.
  EXPECT_EQ(envelope.size(), 1341u);
  EXPECT_EQ(sha256_hex(envelope), ENVELOPE_SHA256);
}

TEST(RenderOutcome, PrintsByName) {
  EXPECT_EQ(::testing::PrintToString(RenderOutcome::Delivered), "Delivered");
  EXPECT_EQ(::testing::PrintToString(RenderOutcome::NotDelivered), "NotDelivered");
}

// The stand-in gh builds live in fake-gh/<behaviour>/ beside this program
// (one level up with multi-config generators).
fs::path fake_gh_dir(std::string_view behaviour) {
  const fs::path exe_dir = platform::current_executable().parent_path();
  for (const fs::path& dir : {exe_dir, exe_dir.parent_path()}) {
    // Only the fake-gh folder is looked for, not the behaviour below it. A misspelt behaviour
    // therefore does not throw here; it gives a PATH entry that does not exist.
    if (platform::is_directory(dir / "fake-gh")) return dir / "fake-gh" / platform::path_from_utf8(behaviour);
  }
  throw std::runtime_error("no fake-gh directory near " + platform::path_to_utf8(exe_dir));
}

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so that setting the system time during a test cannot change the result.
// The cast cuts off fractions: 449.9 ms counts as 449 ms and misses a lower bound of 450 ms.
template <class F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The behaviour is the folder name below fake-gh and also the test's suffix, so it may hold only
// letters, digits and underscores.
struct ProbeCase {
  const char* behaviour;
  bool present;
  friend void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.behaviour; }
};

// TempHome already brings the gtest fixture base, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second one.
class GhProbe : public TempHome, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GhProbe, AnswersFromTheExitStatusAfterTheFullPause) {
  const ScopedEnv path("PATH", platform::path_to_utf8(fake_gh_dir(GetParam().behaviour)));
  // Starts as the opposite of the expected answer, so that the check passes only on a value the
  // probe has set.
  bool present = !GetParam().present;
  const auto took = time_of([&] { present = zol::sync_prompt::gh_cli_present(); });
  EXPECT_EQ(present, GetParam().present);
  // One fixed pause whatever the child does; a poll would return early.
  EXPECT_GE(took, 450ms);
  // Generous, so that a busy machine does not fail the test, yet still short enough to catch a
  // probe that waits for its child without a limit.
  EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, GhProbe,
                         ::testing::Values(ProbeCase{"ok", true}, ProbeCase{"fail", false},
                                           // Megabytes of output go to the null device, never a pipe.
                                           ProbeCase{"flood", true}),
                         [](const auto& info) { return std::string(info.param.behaviour); });

// The two ends of the probe: a gh that never ends, and none at all.
class GhProbeLimits : public TempHome {};

// A gh still running when the pause is over has no exit status to judge by, so it counts as
// absent, and it has to be gone when the probe returns.
TEST_F(GhProbeLimits, KillsAGhThatDoesNotEnd) {
  const ScopedEnv path("PATH", platform::path_to_utf8(fake_gh_dir("hang")));
  const fs::path pid_file = home() / "gh.pid";
  const ScopedEnv pid_env("ZOL_FAKE_GH_PID_FILE", platform::path_to_utf8(pid_file));
  bool present = true;
  const auto took = time_of([&] { present = zol::sync_prompt::gh_cli_present(); });
  EXPECT_FALSE(present);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);

  const std::string pid_text = zol::test::read_bytes(pid_file);
  // This has to stop the test: std::stoul throws on an empty text, and without a pid there is no
  // process to ask about.
  ASSERT_FALSE(pid_text.empty()) << "the stand-in never started";
  // Asked once and without waiting, because gh itself must have ended before the probe returned.
  // What gh has started is given more time in GhProbeGroup.
  EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(std::stoul(pid_text))))
      << "the probe left gh " << pid_text << " running";
}

TEST_F(GhProbeLimits, AnswersAtOnceWithoutGh) {
  const TempDir empty;
  const ScopedEnv path("PATH", platform::path_to_utf8(empty.path()));
  bool present = true;
  const auto took = time_of([&] { present = zol::sync_prompt::gh_cli_present(); });
  EXPECT_FALSE(present);
  // Stays below the 450 ms that a started gh costs at least, which shows that the pause is not
  // spent when there is nothing to start.
  EXPECT_LT(took, 400ms);
}

// --- where gh is looked for ---------------------------------------------------

// The probe as run by a copy of this program: from a working directory and
// with a PATH of the test's choosing, the stand-in gh noting in `trace` that
// it was started. Exit code 10: gh present, 11: not.
ZOL_TEST_CHILD(probe_from) {
  fs::current_path(platform::path_from_utf8(args[0]));
  // A failed setup ends with 2, which is neither of the two answers, so the parent reports a
  // broken copy instead of reading it as a missing gh.
  if (!platform::set_env("PATH", args[1]) || !platform::set_env("ZOL_FAKE_GH_PID_FILE", args[2])) return 2;
  return zol::sync_prompt::gh_cli_present() ? 10 : 11;
}

constexpr std::string_view GH_FILE = platform::is_windows ? "gh.exe" : "gh";
constexpr char PATH_SEPARATOR = platform::is_windows ? ';' : ':';

// Describes one layout of folders and the PATH to search it with. Folder names are relative to the
// case's root, and those in the first three lists are created by the test.
struct LookupCase {
  const char* name;
  std::vector<std::string> gh_in;         // directories below the case's root holding the stand-in
  std::vector<std::string> gh_folder_in;  // ... holding a directory named like it
  std::vector<std::string> batch_in;      // ... holding gh.bat and gh.cmd
  std::vector<std::string> path;          // "<root>" stands for the root
  bool present;
  bool windows_only;
  friend void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }
};

// Each case has a root with bin/ (a copy of this program, which runs the
// probe), work/ (its working directory) and whatever the case adds.
class GhLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  fs::path at(std::string_view relative) const { return root_.path() / platform::path_from_utf8(relative); }
  // Joins the entries into one PATH. With the root /tmp/r, "<root>/empty" and "<root>/b c" become
  // "/tmp/r/empty:/tmp/r/b c" on POSIX. Empty entries keep their separators, so "", "<root>/b c",
  // "" become ":/tmp/r/b c:".
  std::string path_value() const {
    std::string value;
    for (std::size_t i = 0; i < GetParam().path.size(); ++i) {
      if (i > 0) value += PATH_SEPARATOR;
      std::string e = GetParam().path[i];
      // Searched for within the entry and not just at its start, since a quote or a device prefix
      // may come before it. One marker per entry is replaced; 6 is its length.
      if (const auto marker = e.find("<root>"); marker != std::string::npos) {
        e.replace(marker, 6, platform::path_to_utf8(root_.path()));
      }
      // Done after the root is put in, so that both parts are converted. Windows does not turn
      // slashes around in a path that starts with \\?\, so the verbatim entry would not be found
      // with them.
      if constexpr (platform::is_windows) std::replace(e.begin(), e.end(), '/', '\\');
      value += e;
    }
    return value;
  }

  // gtest builds a new fixture for each case, so each starts with an empty root and cannot find a
  // gh laid down for another.
  zol::test::TempDir root_;
};

TEST_P(GhLookup, FindsOnlyWhatPathNames) {
  const LookupCase& c = GetParam();
  if (c.windows_only && !platform::is_windows) {
    GTEST_SKIP() << "POSIX looks gh up as execvp does: quotes belong to the name and a relative entry counts "
                    "from the working directory, as the user asked by writing it";
  }
  // The running program's own folder has to be one the case controls: program_folder puts a gh
  // right beside it, and that must not happen in the build folder.
  const fs::path program = at("bin") / platform::current_executable().filename();
  fs::create_directories(at("work"));
  fs::create_directories(at("empty"));
  fs::create_directories(at("bin"));
  fs::copy_file(platform::current_executable(), program);
  const fs::path stand_in = fake_gh_dir("ok") / platform::path_from_utf8(GH_FILE);
  for (const auto& dir : c.gh_in) {
    fs::create_directories(at(dir));
    fs::copy_file(stand_in, at(dir) / platform::path_from_utf8(GH_FILE));
  }
  // A directory with gh's file name exists but cannot be run. A lookup that merely asks whether
  // the name exists would stop there and miss the real gh in the next entry.
  for (const auto& dir : c.gh_folder_in) fs::create_directories(at(dir) / platform::path_from_utf8(GH_FILE));
  const fs::path trace = at("trace");
  for (const auto& dir : c.batch_in) {
    fs::create_directories(at(dir));
    for (const char* file : {"gh.bat", "gh.cmd"}) {
      zol::test::write_bytes(at(dir) / file, "@echo started> \"" + platform::path_to_utf8(trace) + "\"\r\n");
    }
  }

  // The first two arguments choose the child's body; the other three reach it as args[0] to
  // args[2].
  const std::string args[] = {"--zol-child", "probe_from", platform::path_to_utf8(at("work")), path_value(),
                              platform::path_to_utf8(trace)};
  // Started by its path, since it has to be the copy in bin/ that probes and not this program.
  auto child = platform::spawn(platform::path_to_utf8(program), args);
  ASSERT_TRUE(child) << child.error().message();
  const int code = child->wait().value_or(-1);
  ASSERT_TRUE(code == 10 || code == 11) << "the probing copy failed with " << code;
  // The exit code gives the probe's answer, and the trace shows whether a program was really
  // started. Checking both also catches a gh that is started and then reported as absent.
  EXPECT_EQ(code == 10, c.present) << "PATH was " << path_value();
  EXPECT_EQ(platform::exists(trace), c.present) << (c.present ? "no stand-in ran" : "a stand-in was started");
}

INSTANTIATE_TEST_SUITE_P(
    Places, GhLookup,
    ::testing::Values(LookupCase{"working_directory", {"work"}, {}, {}, {"<root>/empty"}, false, false},
                      LookupCase{"program_folder", {"bin"}, {}, {}, {"<root>/empty"}, false, false},
                      LookupCase{
                          "entry_after_one_without_gh", {"b c"}, {}, {}, {"<root>/empty", "<root>/b c"}, true, false},
                      LookupCase{"empty_entries", {"b c"}, {}, {}, {"", "<root>/b c", ""}, true, false},
                      LookupCase{"folder_named_like_gh", {"b c"}, {"a"}, {}, {"<root>/a", "<root>/b c"}, true, false},
                      LookupCase{"quoted_entry", {"b c"}, {}, {}, {"\"<root>/b c\""}, true, true},
                      LookupCase{"quoted_entry_with_separator", {"b;c"}, {}, {}, {"\"<root>/b;c\""}, true, true},
                      LookupCase{"verbatim_entry", {"b c"}, {}, {}, {"\\\\?\\<root>/b c"}, true, true},
                      LookupCase{"device_entry", {"b c"}, {}, {}, {"\\\\.\\<root>/b c"}, true, true},
                      LookupCase{"relative_entry", {"work/rel"}, {}, {}, {"rel"}, false, true},
                      LookupCase{"dot_entry", {"work"}, {}, {}, {"."}, false, true},
                      LookupCase{"batch_files_only", {}, {}, {"b c"}, {"<root>/b c"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what gh starts ends with it -----------------------------------------------

struct GroupProbeCase {
  const char* behaviour;
  bool present;
  friend void PrintTo(const GroupProbeCase& c, std::ostream* out) { *out << c.behaviour; }
};

class GhProbeGroup : public TempHome, public ::testing::WithParamInterface<GroupProbeCase> {};

TEST_P(GhProbeGroup, LeavesNothingThatGhStartedRunning) {
  const ScopedEnv path("PATH", platform::path_to_utf8(fake_gh_dir(GetParam().behaviour)));
  const fs::path gh_pid = home() / "gh.pid";
  const fs::path child_pid = home() / "gh-child.pid";
  const ScopedEnv gh_env("ZOL_FAKE_GH_PID_FILE", platform::path_to_utf8(gh_pid));
  const ScopedEnv child_env("ZOL_FAKE_GH_CHILD_PID_FILE", platform::path_to_utf8(child_pid));

  const bool present = zol::sync_prompt::gh_cli_present();
  // The stand-in writes its own pid once its child's is written.
  if (zol::test::read_bytes(gh_pid).empty()) {
    // Since gh.pid is written last, text in it means that the child's pid can be read as well.
    // While it is empty there is no child to check, so the case is skipped and not failed.
    GTEST_SKIP() << "the stand-in had not started its child within the probe's pause (a busy machine)";
  }
  EXPECT_EQ(present, GetParam().present);
  const auto pid = static_cast<std::uint32_t>(std::stoul(zol::test::read_bytes(child_pid)));
  // The child may take a moment to disappear after the probe has returned, so it is polled every
  // 20 ms for at most 10 s. The loop also ends on the deadline, which is why the process is asked
  // about once more below.
  const auto deadline = Clock::now() + 10s;
  while (platform::process_alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(platform::process_alive(pid)) << "gh's child " << pid << " was left running";
}

INSTANTIATE_TEST_SUITE_P(Behaviours, GhProbeGroup,
                         ::testing::Values(GroupProbeCase{"spawn_hang", false}, GroupProbeCase{"spawn_ok", true}),
                         [](const auto& info) { return std::string(info.param.behaviour); });

// Rows are compared in full but printed with the body's size alone, so that a failure does not
// fill the log with whole envelopes.
struct SpoolRow {
  std::string from_id;
  std::string body;
  friend bool operator==(const SpoolRow&, const SpoolRow&) = default;
  friend void PrintTo(const SpoolRow& row, std::ostream* out) {
    *out << "{" << row.from_id << ", " << row.body.size() << " bytes}";
  }
};

// Renders with the stand-in gh that ends well (or with none at all) and
// reads back the perch's spool and the settings file.
class Render : public TempHome {
 protected:
  void gh(bool present) { gh_behaving(present ? "ok" : std::string_view()); }
  // The stand-in of that behaviour; with none, no gh at all.
  void gh_behaving(std::string_view behaviour) {
    // Ends the earlier PATH override before the next one starts, so that two of them never
    // overlap.
    path_.reset();
    path_.emplace("PATH", platform::path_to_utf8(behaviour.empty() ? no_gh_.path() : fake_gh_dir(behaviour)));
  }

  fs::path settings_file() const { return home() / "settings.json"; }
  // A missing file gives nullopt and an empty one an empty string, so comparing the values from
  // before and after also notices a file that was created or removed.
  std::optional<std::string> settings_bytes() const {
    if (!platform::exists(settings_file())) return std::nullopt;
    return zol::test::read_bytes(settings_file());
  }
  // Without settings nothing is written, which is how the NoFile cases get a home that has no
  // settings.json. A failed ASSERT_TRUE leaves only this helper; the calling test is marked as
  // failed but runs on.
  void save(const std::optional<SyncSettings>& settings) const {
    if (settings) {
      ASSERT_TRUE(zol::sync_settings::save_sync_settings(*settings));
    }
  }

  fs::path spool_file(std::string_view owl_id) const {
    return home() / "owlery" / platform::path_from_utf8(owl_id) / "spool.db";
  }
  // A missing spool reads as no rows, so callers that must know whether the file was created check
  // for it themselves. Reading in id order keeps the rows in the order of their ids, and read-only
  // access keeps the check from changing the spool.
  std::vector<SpoolRow> spool_rows(std::string_view owl_id) const {
    std::vector<SpoolRow> rows;
    if (!platform::exists(spool_file(owl_id))) return rows;
    zol::test::sqlite::RawDb db(spool_file(owl_id), zol::test::sqlite::Open::ReadOnly);
    for (const auto& row : db.rows("SELECT from_id, body FROM messages ORDER BY id")) {
      rows.push_back({zol::test::sqlite::render(row[0]), zol::test::sqlite::render(row[1])});
    }
    return rows;
  }

 private:
  // Declared before path_ and so destroyed after it: the override that may name this folder ends
  // before the folder is removed.
  TempDir no_gh_;
  std::optional<ScopedEnv> path_;
};

// A record whose every field holds something, so that a field the render
// should not touch shows when it changes.
SyncSettings record(SyncState state, std::optional<std::string> remind_after_ts) {
  // The fixed times all differ, so a mix-up of two fields shows too. last_prompted_ts lies far in
  // the past and cannot be mistaken for a stamp made during the test.
  SyncSettings s;
  s.state = state;
  s.remote_url = "git@example.invalid:someone/zol-agent-storage.git";
  s.last_prompted_ts = "2001-02-03T04:05:06Z";
  s.remind_after_ts = std::move(remind_after_ts);
  s.acked_ts = "2002-03-04T05:06:07Z";
  s.consecutive_failures = 3;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2003-04-05T06:07:08Z";
  s.last_failure_reason = "push rejected";
  s.next_retry_after_ts = "2004-05-06T07:08:09Z";
  return s;
}

struct RenderCase {
  const char* name;
  std::optional<SyncSettings> stored;  // none: no settings file at all
  friend void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }
};

// Holds due and not due records alike: without gh the outcome has to be the same for each of them.
const std::vector<RenderCase> every_state = {
    {"NoFile", std::nullopt},
    {"Unset", record(SyncState::Unset, std::nullopt)},
    {"Enabled", record(SyncState::Enabled, std::nullopt)},
    {"Declined", record(SyncState::Declined, std::nullopt)},
    {"RemindLaterReached", record(SyncState::RemindLater, "2000-01-01T00:00:00Z")},
    {"RemindLaterWithoutTime", record(SyncState::RemindLater, std::nullopt)},
    {"Failing", record(SyncState::Failing, std::nullopt)},
};

// The reminder time is so far ahead that it is not reached whenever the test runs; the one in the
// due list is likewise always past.
const std::vector<RenderCase> not_due_with_gh = {
    {"Enabled", record(SyncState::Enabled, std::nullopt)},
    {"Declined", record(SyncState::Declined, std::nullopt)},
    {"Failing", record(SyncState::Failing, std::nullopt)},
    {"RemindLaterAhead", record(SyncState::RemindLater, "9999-12-31T23:59:59Z")},
};

// A reminder without a time counts as due, so a record that lacks it cannot silence the offer for
// good.
const std::vector<RenderCase> due_with_gh = {
    {"NoFile", std::nullopt},
    {"Unset", record(SyncState::Unset, std::nullopt)},
    {"RemindLaterReached", record(SyncState::RemindLater, "2000-01-01T00:00:00Z")},
    {"RemindLaterWithoutTime", record(SyncState::RemindLater, std::nullopt)},
};

std::string case_name(const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; }

class RenderNotDue : public Render, public ::testing::WithParamInterface<RenderCase> {
 protected:
  // A save of the loaded record would give back the same bytes; a trailing
  // line feed, which the reader skips and the writer never writes, shows one.
  void save_unlike_a_save(const std::optional<SyncSettings>& settings) {
    save(settings);
    if (settings) zol::test::write_bytes(settings_file(), zol::test::read_bytes(settings_file()) + "\n");
  }
  // Nothing reaches the owl post and the settings file stays as it was.
  void expect_untouched(const std::optional<std::string>& before) {
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_FALSE(platform::exists(spool_file("render-owl")));
    // A send to a live owl leaves no row in the spool, so a missing spool alone would not show
    // that nothing was sent.
    EXPECT_FALSE(platform::exists(home() / "owlery" / ".registry")) << "send was called";
  }
};

// Two empty classes, because a TEST_P runs for every instantiation of its suite: with one shared
// class both tests would run with both lists.
class RenderWithoutGh : public RenderNotDue {};
class RenderWithGhNotDue : public RenderNotDue {};

TEST_P(RenderWithoutGh, DeliversNothingAndWritesNothing) {
  gh(false);
  save_unlike_a_save(GetParam().stored);
  // Read after the extra line feed is added, so the comparison covers that byte as well.
  const auto before = settings_bytes();
  EXPECT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::NotDelivered);
  expect_untouched(before);
}
INSTANTIATE_TEST_SUITE_P(States, RenderWithoutGh, ::testing::ValuesIn(every_state), case_name);

TEST_P(RenderWithGhNotDue, StillProbesButDeliversNothing) {
  gh(true);
  save_unlike_a_save(GetParam().stored);
  const auto before = settings_bytes();
  RenderOutcome outcome = RenderOutcome::Delivered;
  const auto took = time_of([&] { outcome = zol::sync_prompt::render_sync_prompt("render-owl"); });
  EXPECT_EQ(outcome, RenderOutcome::NotDelivered);
  EXPECT_GE(took, 450ms) << "the probe runs on every render";
  expect_untouched(before);
}
INSTANTIATE_TEST_SUITE_P(States, RenderWithGhNotDue, ::testing::ValuesIn(not_due_with_gh), case_name);

class RenderDue : public Render, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderDue, QueuesOneEnvelopeAndStampsOnlyLastPrompted) {
  gh(true);
  save(GetParam().stored);
  // Read right before and right after the render, to enclose the stamp. The times have whole
  // seconds, so all three may be equal.
  const std::string earliest = zol::sync_settings::now_rfc3339();
  EXPECT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  const std::string latest = zol::sync_settings::now_rfc3339();

  // Comparing whole lists also checks the count: a second copy of the envelope fails as surely as
  // a missing one.
  const std::vector<SpoolRow> expected_rows = {
      {std::string(zol::sync_prompt::SYNC_PROMPT_SENDER), zol::sync_prompt::sync_prompt_envelope()}};
  EXPECT_EQ(spool_rows("render-owl"), expected_rows);

  ASSERT_TRUE(platform::exists(settings_file()));
  const SyncSettings saved = zol::sync_settings::load_sync_settings();
  ASSERT_TRUE(saved.last_prompted_ts.has_value());
  const std::string& stamp = *saved.last_prompted_ts;
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  // Times of this fixed width and in UTC sort as text in the order of time, "03:04:05Z" before
  // "03:04:06Z", so comparing strings is enough once the pattern above has matched.
  EXPECT_LE(earliest, stamp);
  EXPECT_LE(stamp, latest);

  // The stamp is copied into the expected record, since its exact value is not known beforehand,
  // and the comparison then covers the other fields. Where no file was stored, the render has to
  // start from a default record.
  SyncSettings expected = GetParam().stored.value_or(SyncSettings{});
  expected.last_prompted_ts = stamp;
  EXPECT_EQ(saved, expected) << "a field other than last_prompted_ts changed";
}
INSTANTIATE_TEST_SUITE_P(States, RenderDue, ::testing::ValuesIn(due_with_gh), case_name);

// The user declines through another program while gh is probed: the stamp
// goes onto the record stored by then, and the refusal stays.
TEST_F(Render, AnswerStoredDuringTheProbeSurvivesTheStamp) {
  const TempDir scratch;
  const fs::path answer = scratch.path() / "declined.json";
  save(record(SyncState::Declined, std::nullopt));
  zol::test::write_bytes(answer, zol::test::read_bytes(settings_file()));
  save(record(SyncState::Unset, std::nullopt));
  const ScopedEnv from("ZOL_FAKE_GH_STORE_FROM", platform::path_to_utf8(answer));
  const ScopedEnv to("ZOL_FAKE_GH_STORE_TO", platform::path_to_utf8(settings_file()));
  gh_behaving("stores");

  const std::string earliest = zol::sync_settings::now_rfc3339();
  ASSERT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::Delivered)
      << "the offer was due when the render read the record";
  const std::string latest = zol::sync_settings::now_rfc3339();

  const SyncSettings saved = zol::sync_settings::load_sync_settings();
  ASSERT_TRUE(saved.last_prompted_ts.has_value()) << "the delivery was not stamped";
  EXPECT_LE(earliest, *saved.last_prompted_ts);
  EXPECT_LE(*saved.last_prompted_ts, latest);
  // The two stored records differ only in their state, so a stamp written onto the copy read
  // before the probe would show here as Unset.
  SyncSettings expected = record(SyncState::Declined, std::nullopt);
  expected.last_prompted_ts = saved.last_prompted_ts;
  EXPECT_EQ(saved, expected) << "the answer stored during the probe was overwritten";
}

// `zol sync set declined` in another process, in flight: it has read the
// record and holds the settings lock, marks `inside` and saves only once
// `go` appears.
ZOL_TEST_CHILD(answer_in_flight) {
  const fs::path dir = platform::path_from_utf8(args[0]);
  const auto updated = zol::sync_settings::update_sync_settings([&](SyncSettings& s) {
    // Set before the marker is written, so that the change is already under way when the parent
    // goes on.
    s.state = SyncState::Declined;
    zol::test::write_bytes(dir / "inside", "");
    // Leaves the process without returning from the callback, so nothing is saved. Code 3 tells
    // this timeout from a failed update, which ends with 1.
    if (!zol::test::wait_for_files({dir / "go"}, 120s)) std::exit(3);
  });
  return updated ? 0 : 1;
}

// The render's stamp waits for a change in flight and goes onto what that
// change saved: both the answer and the stamp stay. Without the lock one of
// the two saves overwrote the other.
TEST_F(Render, StampWaitsForAChangeInFlightAndKeepsIt) {
  save(SyncSettings{});
  const TempDir meet;
  auto answer = zol::test::spawn_child("answer_in_flight", {platform::path_to_utf8(meet.path())});
  // The render must not start before the other process holds the lock; otherwise it could finish
  // first, and the test would pass without any overlap.
  ASSERT_TRUE(zol::test::wait_for_files({meet.path() / "inside"}, 120s));
  gh(true);
  // Atomic because this thread polls it while the render runs. outcome needs no such care, as it
  // is read only after the join.
  std::atomic<bool> rendered{false};
  std::optional<RenderOutcome> outcome;
  std::thread render([&] {
    outcome = zol::sync_prompt::render_sync_prompt("render-owl");
    rendered = true;
  });
  // Once the offer is queued, the stamp comes next: time for a stamp that
  // does not wait to be saved before the answer is; a lock makes it wait.
  const fs::path marker = home() / "owlery" / "render-owl" / ".has-messages";
  // Not an ASSERT: returning here would leave the child waiting for `go` and destroy a thread that
  // can still be joined, which ends the whole program.
  EXPECT_TRUE(zol::test::wait_for_files({marker}, 120s));
  // Waits up to 1 s, 100 times 10 ms. A stamp that waits for the lock uses all of it, while one
  // that does not wait ends the loop early.
  for (int i = 0; i < 100 && !rendered; ++i) std::this_thread::sleep_for(10ms);
  // Has to come before the join, because the render waits for the lock and the child gives it up
  // only after seeing this file.
  zol::test::write_bytes(meet.path() / "go", "");
  EXPECT_EQ(answer.wait().value_or(-1), 0);
  render.join();

  EXPECT_EQ(outcome, RenderOutcome::Delivered);
  const auto saved = zol::sync_settings::read_sync_settings();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, SyncState::Declined) << "the answer was lost";
  EXPECT_TRUE(saved->last_prompted_ts.has_value()) << "the stamp was lost";
}

// Another program holds settings.json with share mode 0 while the user has
// declined: the record cannot be read, and "cannot read" is no "unset".
TEST_F(Render, SettingsHeldByAnotherProgramMakesNoOffer) {
  if constexpr (!platform::is_windows) GTEST_SKIP() << "share modes are a Windows feature";
  gh(true);
  save(record(SyncState::Declined, std::nullopt));
  const auto before = settings_bytes();
  RenderOutcome outcome = RenderOutcome::Delivered;
  {
    // The settings are read before this block and again after it, because they cannot be opened
    // while the hold lasts.
    zol::test::FileHold hold(settings_file(), zol::test::FileHold::Shares::Nothing);
    ASSERT_TRUE(hold.held());
    outcome = zol::sync_prompt::render_sync_prompt("render-owl");
  }
  EXPECT_EQ(outcome, RenderOutcome::NotDelivered);
  EXPECT_EQ(settings_bytes(), before);
  EXPECT_FALSE(platform::exists(spool_file("render-owl")));
}

struct LostCase {
  const char* name;
  // Puts the obstacle where the owl's perch would be. The lambdas below capture nothing, so they
  // convert to this plain pointer.
  void (*lay)(const fs::path& perch);
  friend void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }
};

class RenderLost : public Render, public ::testing::WithParamInterface<LostCase> {};

// A due offer that the owl post can neither deliver nor queue was not made.
TEST_P(RenderLost, IsNotDeliveredAndStampsNothing) {
  gh(true);
  save(record(SyncState::Unset, std::nullopt));
  GetParam().lay(zol::home::owlery_dir() / "render-owl");
  const auto before = settings_bytes();
  EXPECT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::NotDelivered);
  // The old last_prompted_ts must stay, since a stamp without a delivery would record an offer
  // that the user never got.
  EXPECT_EQ(settings_bytes(), before);
}

// The first obstacle keeps the perch from being a directory at all. In the second the perch
// exists, but SQLite cannot open a directory as its database.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, RenderLost,
    ::testing::Values(LostCase{"perch_is_a_plain_file",
                               [](const fs::path& perch) { zol::test::write_bytes(perch, "not a directory"); }},
                      LostCase{"spool_db_is_a_directory",
                               [](const fs::path& perch) { fs::create_directories(perch / "spool.db"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Render, WithoutFreeDescriptorsIsNotDeliveredAndStampsNothing) {
  if constexpr (platform::is_windows) {
    GTEST_SKIP() << "Windows has no per-process limit on open handles to lower, and Wine offers none either";
  }
  gh(true);
  save(record(SyncState::Unset, std::nullopt));
  const auto before = settings_bytes();
  // Run in a child so that the limit does not reach this process, which needs descriptors of its
  // own to read the results. The child takes over PATH and the home from the environment set here.
  auto child = zol::test::spawn_child("render_with_one_free_descriptor");
  EXPECT_EQ(child.wait(), 0) << "1: reported Delivered, 3: no limit set, 4: gh not found under the limit";
  EXPECT_EQ(settings_bytes(), before);
  // Asks for rows and not for the file, since a spool.db without messages would still mean that
  // nothing was queued.
  EXPECT_EQ(spool_rows("render-owl"), std::vector<SpoolRow>{});
}

TEST_F(Render, StampIsTheTimeTakenBeforeTheProbe) {
  gh(true);
  // Start 0.6 s into a second: the probe's pause then ends in the next one,
  // so a stamp taken after the probe would show a later second.
  const auto into_second = std::chrono::system_clock::now().time_since_epoch() % 1s;
  // Sleeps until 0.6 s into a second. From 0.25 s the wait is 1.35 % 1 = 0.35 s, and from 0.9 s it
  // is 0.7 s. Using 1600 instead of 600 keeps the difference positive; 600 - 900 would be negative
  // and give no wait.
  std::this_thread::sleep_for((1600ms - into_second) % 1s);
  const std::string before = zol::sync_settings::format_rfc3339(std::chrono::system_clock::now());
  EXPECT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  // Makes sure the render really crossed into a later second: 0.6 s plus a pause of at least 0.45
  // s is past 1 s. Otherwise the check below could not tell an early stamp from a late one.
  EXPECT_LT(before, zol::sync_settings::now_rfc3339());
  EXPECT_EQ(zol::sync_settings::load_sync_settings().last_prompted_ts, before);
}

TEST_F(Render, LiveOwlGetsOneFrameAndNothingIsQueued) {
  gh(true);
  zol::test::LoopbackPeer peer;
  {
    // Registered as this process, so a failed connect would not delete it.
    const fs::path registry = zol::home::owlery_dir() / ".registry";
    zol::test::sqlite::RawDb db(registry, zol::test::sqlite::Open::Create);
    ASSERT_TRUE(db.ok()) << db.last_error();
    const std::string sql =
        "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
        "started TEXT NOT NULL); INSERT INTO agents VALUES ('render-owl', '" +
        peer.address() + "', " + std::to_string(platform::current_process_id()) + ", '2026-05-27 00:00:00 PDT');";
    ASSERT_EQ(db.exec(sql), SQLITE_OK) << db.last_error();
  }

  // A peer that reads to the end and closes, saying nothing, as a one-way
  // peer does while the sender still waits for its end.
  std::optional<std::string> received;
  std::thread reader([&] { received = peer.receive_one(5s); });
  EXPECT_EQ(zol::sync_prompt::render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  reader.join();

  const std::string text = "__REPLY_TO__:ostrel-sync-prompt\n" + zol::sync_prompt::sync_prompt_envelope() + "\n";
  ASSERT_EQ(text.size(), 1374u);
  const std::string frame = std::string("\x00\x00\x05\x5e", 4) + text;
  ASSERT_TRUE(received.has_value()) << "no connection came, or it was not closed";
  EXPECT_EQ(received->size(), frame.size());
  EXPECT_TRUE(*received == frame) << "the frame differs from the one expected";
  EXPECT_EQ(spool_rows("render-owl"), std::vector<SpoolRow>{});
  EXPECT_TRUE(zol::sync_settings::load_sync_settings().last_prompted_ts.has_value());
}

}  // namespace
