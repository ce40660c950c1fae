#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <zol/home.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace zol::sync_settings;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zol::test::read_bytes;
using zol::test::ScopedEnv;
using zol::test::TempDir;
using zol::test::TempHome;
using zol::test::write_bytes;

namespace {

constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

std::string utf8(const fs::path& p) { return zol::platform::path_to_utf8(p); }

class Settings : public TempHome {
 protected:
  fs::path file() const { return home() / "settings.json"; }
  void put(std::string_view text) const { write_bytes(file(), text); }
  std::string text() const { return read_bytes(file()); }
};

TEST_F(Settings, DefaultRecordIsWrittenByteForByte) {
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(text(), kDefaultFile);
  EXPECT_EQ(text().size(), 298u);
}

TEST_F(Settings, EveryFieldRoundTrips) {
  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remote_url = "git@example.invalid:u/zol-agent-storage.git";
  s.last_prompted_ts = "2026-03-14T09:26:53Z";
  s.remind_after_ts = "2026-03-14T21:26:53Z";
  s.acked_ts = "";
  s.consecutive_failures = 4294967295u;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2026-01-01T00:00:00Z";
  s.last_failure_reason = "quote \" backslash \\ tab \t nl \n \x01 \xE2\x80\x94 done";
  s.next_retry_after_ts = std::nullopt;
  ASSERT_TRUE(save_sync_settings(s));
  EXPECT_EQ(load_sync_settings(), s);
  EXPECT_THAT(text(), HasSubstr(R"("last_failure_reason": "quote \" backslash \\ tab \t nl \n \u0001 )"
                                "\xE2\x80\x94 done\""));
}

TEST_F(Settings, OtherMembersKeepTheirValuesAndPlaces) {
  put(R"({"theme":"dark"})");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  auto doc = nlohmann::ordered_json::parse(text());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "theme");
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(std::next(doc.begin()).key(), "sync");

  put(R"({"a":[1,{"x":null}],"sync":{"state":"enabled","extra":1},"z":{"deep":true}})");
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Enabled);
  s.last_prompted_ts = "2026-03-14T09:26:53Z";
  ASSERT_TRUE(save_sync_settings(s));
  EXPECT_EQ(text(),
            "{\n  \"a\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"sync\": {\n"
            "    \"state\": \"enabled\",\n    \"remote_url\": null,\n"
            "    \"last_prompted_ts\": \"2026-03-14T09:26:53Z\",\n    \"remind_after_ts\": null,\n"
            "    \"acked_ts\": null,\n    \"consecutive_failures\": 0,\n    \"recovered_aborts\": 0,\n"
            "    \"last_failure_ts\": null,\n    \"last_failure_reason\": null,\n"
            "    \"next_retry_after_ts\": null\n  },\n  \"z\": {\n    \"deep\": true\n  }\n}");
}

TEST_F(Settings, EmptyContainersAreWrittenCompactly) {
  put(R"({"o":{},"a":[]})");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_THAT(text(), StartsWith("{\n  \"o\": {},\n  \"a\": [],\n  \"sync\": {\n"));
}

// Files that give the default record on load; a save then starts from an
// empty root object, or from the file's root when it is an object.
struct ReadCase {
  const char* name;
  std::string content;
  bool root_survives;  // the file's root is an object whose members a save keeps
};

class SettingsRead : public Settings, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsRead, GivesTheDefaultRecord) {
  put(GetParam().content);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  auto doc = nlohmann::ordered_json::parse(text());
  EXPECT_EQ(doc.size(), GetParam().root_survives ? 2u : 1u) << text();
  EXPECT_EQ(doc.back(), nlohmann::ordered_json::parse(kDefaultFile)["sync"]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    ::testing::Values(
        ReadCase{"empty_file", "", false}, ReadCase{"not_json", "{\"sync\":", false},
        ReadCase{"root_array", "[]", false}, ReadCase{"root_string", "\"sync\"", false},
        ReadCase{"not_utf8", "{\"k\":\"\xff\"}", false}, ReadCase{"no_sync", R"({"k":1})", true},
        ReadCase{"trailing_text", R"({"k":1} x)", false}, ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"k\":1}", true},
        ReadCase{"nul_after_the_document", std::string("{\"k\":1}\0x", 9), true},
        ReadCase{"sync_null", R"({"k":1,"sync":null})", true}, ReadCase{"sync_array", R"({"k":1,"sync":[]})", true},
        ReadCase{"negative_counter", R"({"k":1,"sync":{"state":"enabled","consecutive_failures":-1}})", true},
        ReadCase{"counter_too_big", R"({"k":1,"sync":{"state":"enabled","recovered_aborts":4294967296}})", true},
        ReadCase{"counter_fraction", R"({"k":1,"sync":{"state":"enabled","recovered_aborts":1.0}})", true},
        ReadCase{"counter_exponent", R"({"k":1,"sync":{"state":"enabled","recovered_aborts":1e2}})", true},
        ReadCase{"counter_null", R"({"k":1,"sync":{"state":"enabled","recovered_aborts":null}})", true},
        ReadCase{"counter_string", R"({"k":1,"sync":{"state":"enabled","recovered_aborts":"1"}})", true},
        ReadCase{"state_unknown", R"({"k":1,"sync":{"state":"paused"}})", true},
        ReadCase{"state_case", R"({"k":1,"sync":{"state":"Enabled"}})", true},
        ReadCase{"state_null", R"({"k":1,"sync":{"state":null}})", true},
        ReadCase{"state_number", R"({"k":1,"sync":{"state":1}})", true},
        ReadCase{"text_number", R"({"k":1,"sync":{"state":"enabled","remote_url":5}})", true},
        ReadCase{"text_bool", R"({"k":1,"sync":{"state":"enabled","acked_ts":false}})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, ReadableRecordsAndTheirDefaults) {
  put(R"({"sync":{}})");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  put(R"({"sync":{"state":"remind-later"}})");
  EXPECT_EQ(load_sync_settings().state, SyncState::RemindLater);
  put(R"({"sync":{"state":"failing","consecutive_failures":4294967295,"recovered_aborts":-0,"remote_url":null,"other":[1]}})");
  SyncSettings want;
  want.state = SyncState::Failing;
  want.consecutive_failures = 4294967295u;
  EXPECT_EQ(load_sync_settings(), want);
}

// Reads, loads and saves in a child, so that a load that blocks fails the
// test instead of hanging it, and writes what came of each to the file named
// by its argument.
ZOL_TEST_CHILD(settings_probe) {
  const auto read = read_sync_settings();
  const bool load_default = load_sync_settings() == SyncSettings{};
  const auto saved = save_sync_settings(SyncSettings{});
  write_bytes(zol::platform::path_from_utf8(args[0]), std::string("read:") + (read ? "record" : "error") +
                                                          " load:" + (load_default ? "default" : "other") +
                                                          " save:" + (saved ? "ok" : "error"));
  return 0;
}

// settings_probe's report; none when it still ran after `limit`.
std::optional<std::string> probe_settings(const fs::path& report, std::chrono::seconds limit) {
  auto child = zol::test::spawn_child("settings_probe", {utf8(report)});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = child.try_wait(); !ended || *ended) return read_bytes(report);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)child.kill();
  (void)child.wait();
  return std::nullopt;
}

// What a test can see of the object at a path: its kind, the kind it links
// to, and the bytes of a regular file (of the file "keep" in a directory).
std::string describe(const fs::path& p) {
  std::error_code ec;
  const auto own = fs::symlink_status(p, ec).type();
  const auto target = fs::status(p, ec).type();
  std::string d = std::to_string(static_cast<int>(own)) + "/" + std::to_string(static_cast<int>(target));
  if (target == fs::file_type::regular) d += ":" + read_bytes(p);
  if (target == fs::file_type::directory) d += ":" + read_bytes(p / "keep");
  return d;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

enum class Odd { Directory, Fifo, Socket, LinkToZeroDevice, LinkToNullDevice, OverSizeLimit };

struct OddCase {
  const char* name;
  Odd kind;
  friend void PrintTo(const OddCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<OddCase> odd_settings_files() {
  std::vector<OddCase> cases = {{"directory", Odd::Directory}, {"over_size_limit", Odd::OverSizeLimit}};
  if constexpr (!zol::platform::is_windows) {
    cases.insert(cases.end(), {{"fifo", Odd::Fifo},
                               {"socket", Odd::Socket},
                               {"link_to_zero_device", Odd::LinkToZeroDevice},
                               {"link_to_null_device", Odd::LinkToNullDevice}});
  }
  return cases;
}

class OddSettingsFile : public Settings, public ::testing::WithParamInterface<OddCase> {
 protected:
  // False when this machine cannot make the object.
  bool lay() const {
    using zol::test::SpecialFile;
    const auto device_link = [&](SpecialFile kind) {
      if (!zol::test::make_special_file(home() / "device", kind)) return false;
      fs::create_symlink("device", file());
      return true;
    };
    switch (GetParam().kind) {
      case Odd::Directory:
        fs::create_directory(file());
        write_bytes(file() / "keep", "kept");
        return true;
      case Odd::OverSizeLimit:
        // A refusal that a reader of the first bytes would find.
        put(R"({"sync":{"state":"declined"},"pad":")" + std::string(SETTINGS_MAX_BYTES, ' ') + "\"}");
        return true;
      case Odd::Fifo:
        return zol::test::make_special_file(file(), SpecialFile::Fifo);
      case Odd::Socket:
        return zol::test::make_special_file(file(), SpecialFile::Socket);
      case Odd::LinkToZeroDevice:
        return device_link(SpecialFile::ZeroDevice);
      case Odd::LinkToNullDevice:
        return device_link(SpecialFile::NullDevice);
    }
    return false;
  }
};

TEST_P(OddSettingsFile, IsNeitherReadNorReplacedAndNothingBlocks) {
  if (!lay()) GTEST_SKIP() << "this machine refused to make the object: " << std::strerror(errno);
  const std::string before = describe(file());
  const auto names = names_in(home());
  const TempDir reports;  // outside the home, whose listing is compared
  const auto report = probe_settings(reports.path() / "report", std::chrono::seconds(30));
  ASSERT_TRUE(report.has_value()) << "the load or the save blocked for 30 s";
  EXPECT_EQ(*report, "read:error load:default save:error");
  EXPECT_EQ(describe(file()), before) << "the object at the path changed";
  EXPECT_EQ(names_in(home()), names);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddSettingsFile, ::testing::ValuesIn(odd_settings_files()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, DocumentTooDeepToWriteBackIsLeftAlone) {
  const std::string deep =
      R"({"sync":{"state":"enabled"},"k":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  put(deep);
  EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
  EXPECT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(text(), deep);

  // Unbalanced garbage is no document at all and may be replaced.
  put(std::string(100000, '['));
  EXPECT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(text(), kDefaultFile);
}

// A record that is not the default one, so that a load shows it was read.
const std::string kDeclinedBlock = [] {
  std::string block(kDefaultFile.substr(2, kDefaultFile.size() - 4));  // "  \"sync\": {...  }"
  block.replace(block.find("unset"), 5, "declined");
  return block;
}();

// A member of another feature, beside the record. The reader cannot hold
// every value of it as a double, a 64-bit integer or UTF-8, but a save must
// still give it back exactly, or refuse and leave the file.
struct OtherMember {
  OtherMember(const char* n, std::string j, std::string w = "", bool s = true)
      : name(n), json(std::move(j)), written(std::move(w)), saved(s) {}
  const char* name;
  std::string json;
  std::string written;  // its text in the saved file; empty: as `json`
  bool saved;           // false: the save refuses and leaves the file
  friend void PrintTo(const OtherMember& c, std::ostream* os) { *os << c.name; }
};

class OtherMembers : public Settings, public ::testing::WithParamInterface<OtherMember> {};

TEST_P(OtherMembers, ComeBackExactlyOrTheSaveLeavesTheFile) {
  const auto& c = GetParam();
  const std::string input = R"({"other":)" + c.json + R"(,"sync":{"state":"declined"}})";
  put(input);
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Declined) << "the record beside the member was not read";
  s.last_prompted_ts = "2026-03-14T09:26:53Z";
  const bool saved = save_sync_settings(s).has_value();
  if (!c.saved) {
    EXPECT_FALSE(saved);
    EXPECT_EQ(text(), input);
    return;
  }
  ASSERT_TRUE(saved);
  std::string block = kDeclinedBlock;
  const std::string stamp = "\"last_prompted_ts\": null";
  block.replace(block.find(stamp), stamp.size(), "\"last_prompted_ts\": \"2026-03-14T09:26:53Z\"");
  EXPECT_EQ(text(), "{\n  \"other\": " + (c.written.empty() ? c.json : c.written) + ",\n" + block + "\n}");
  EXPECT_EQ(load_sync_settings(), s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherMembers,
    ::testing::Values(OtherMember{"exponent_beyond_double", "1e400"}, OtherMember{"negative_beyond_double", "-1e400"},
                      OtherMember{"below_the_smallest_double", "1e-400"},
                      OtherMember{"integer_beyond_64_bits", "123456789012345678901234567890"},
                      OtherMember{"negative_integer_beyond_64_bits", "-123456789012345678901234567890"},
                      OtherMember{"one_tenth", "0.1"}, OtherMember{"large_double", "1.5e300"},
                      OtherMember{"more_digits_than_a_double", "3.141592653589793238462643383279"},
                      OtherMember{"exponent_of_an_integer", "1e2"}, OtherMember{"capital_exponent", "1E+2"},
                      OtherMember{"negative_zero", "-0"}, OtherMember{"negative_zero_fraction", "-0.0"},
                      OtherMember{"largest_uint64", "18446744073709551615"},
                      OtherMember{"beyond_uint64", "18446744073709551616"},
                      OtherMember{"smallest_int64", "-9223372036854775808"},
                      OtherMember{"below_int64", "-9223372036854775809"},
                      OtherMember{"lone_high_surrogate", R"("\uD800")", R"("\ud800")"},
                      OtherMember{"lone_low_surrogate_in_a_key", R"({"\uDFFF":1})", "{\n    \"\\udfff\": 1\n  }"},
                      OtherMember{"surrogate_pair", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
                      OtherMember{"lone_high_then_a_pair", R"("a\uD83D\uD83D\uDE00")", "\"a\\ud83d\xF0\x9F\x98\x80\""},
                      OtherMember{"low_then_high", R"("\uDE00\uD83D")", R"("\ude00\ud83d")"},
                      OtherMember{"nested", R"({"a":[1e400,{"b":-0}],"c":[["\uDBFF"]]})",
                                  "{\n    \"a\": [\n      1e400,\n      {\n        \"b\": -0\n      }\n    ],\n"
                                  "    \"c\": [\n      [\n        \"\\udbff\"\n      ]\n    ]\n  }"},
                      // One of the two values would be lost.
                      OtherMember{"duplicate_key", R"({"a":1,"a":2})", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file written by the JSON library this reader replaced reads back and is
// saved again byte for byte.
TEST_F(Settings, FileOfTheFormerWriterIsSavedAgainUnchanged) {
  using Json = nlohmann::ordered_json;
  Json doc = Json::object();
  doc["floats"] = Json::array({0.1, 1.5e300, -0.0, 100.0, 1e-7, 5e-324, 1.7976931348623157e308, -2.5});
  doc["integers"] =
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()});
  doc["sync"] = Json::parse(kDefaultFile)["sync"];
  doc["sync"]["state"] = "declined";
  doc["texts"] = Json::array({"", "quote \" backslash \\ slash / \x01\x1f\x7f", "\xE2\x80\x94 \xF0\x9F\x98\x80"});
  doc["empty"] = Json::object({{"o", Json::object()}, {"a", Json::array()}, {"n", nullptr}, {"t", true}, {"f", false}});
  const std::string former = doc.dump(2);
  put(former);
  const SyncSettings s = load_sync_settings();
  ASSERT_EQ(s.state, SyncState::Declined);
  ASSERT_TRUE(save_sync_settings(s));
  EXPECT_EQ(text(), former);
}

TEST_F(Settings, DuplicateMembersOfTheRecordDoNotBlockASave) {
  // As before: the last one counts, in the place of the first.
  put(R"({"sync":{"state":"enabled","state":"declined"},"k":1,"sync":{"state":"failing","state":"declined"}})");
  SyncSettings s = load_sync_settings();
  EXPECT_EQ(s.state, SyncState::Declined);
  ASSERT_TRUE(save_sync_settings(s));
  EXPECT_EQ(text(), "{\n" + kDeclinedBlock + ",\n  \"k\": 1\n}");
}

TEST_F(Settings, DocumentNestedToTheLimitIsSavedAndOneLevelMoreIsNot) {
  // 512 levels, the root object included.
  const std::string deepest =
      R"({"sync":{"state":"declined"},"k":)" + std::string(511, '[') + std::string(511, ']') + "}";
  put(deepest);
  ASSERT_TRUE(save_sync_settings(load_sync_settings()));
  auto want = nlohmann::ordered_json::parse(deepest);
  want["sync"] = nlohmann::ordered_json::parse(kDefaultFile)["sync"];
  want["sync"]["state"] = "declined";
  EXPECT_EQ(text(), want.dump(2));
  const std::string deeper =
      R"({"sync":{"state":"declined"},"k":)" + std::string(512, '[') + std::string(512, ']') + "}";
  put(deeper);
  EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
  EXPECT_FALSE(save_sync_settings(load_sync_settings()));
  EXPECT_EQ(text(), deeper);
}

TEST_F(Settings, SaveCreatesAMissingHomeAgain) {
  ScopedEnv env("ZOL_HOME", utf8(home() / "new"));
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read_bytes(home() / "new" / "settings.json"), kDefaultFile);
}

TEST_F(Settings, SaveLeavesNoTemporaryFileBehind) {
  put(R"({"k":1})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, SymbolicLinkStaysAndItsTargetIsReplaced) {
  if constexpr (zol::platform::is_windows) GTEST_SKIP() << "creating symbolic links needs a privilege on Windows";
  fs::create_directory(home() / "real");
  write_bytes(home() / "real" / "s.json", R"({"k":1})");
  fs::create_symlink(fs::path("real") / "s.json", file());
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_THAT(read_bytes(home() / "real" / "s.json"), StartsWith("{\n  \"k\": 1,\n  \"sync\": {"));
}

// A reader that comes in between two saves must find a whole file: either
// the old bytes or the new ones.
ZOL_TEST_CHILD(settings_saver) {
  const int rounds = std::stoi(args[0]);
  zol::sync_settings::SyncSettings s;
  for (int i = 0; i < rounds; ++i) {
    s.consecutive_failures = static_cast<std::uint32_t>(i);
    s.last_failure_reason = std::string(static_cast<std::size_t>(i % 97) * 37, 'x');
    if (auto saved = save_sync_settings(s); !saved) {
      std::fprintf(stderr, "saver: save %d: %s\n", i, saved.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

ZOL_TEST_CHILD(settings_reader) {
  const fs::path file = zol::home::settings_path();
  const fs::path done = file.parent_path() / "done";
  int torn = 0, reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline) {
    // A pause between reads, as real readers leave: on Windows a file that
    // is open anywhere cannot be replaced, and three readers that hold it
    // in turns, on a machine loaded by other tests, starved a save for the
    // whole half second of its retries when they paused only 1 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(zol::platform::is_windows ? 5 : 1));
    auto text = zol::platform::read_file(file);
    if (!text) continue;
    ++reads;
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("theme") || !doc.contains("sync")) ++torn;
  }
  std::printf("reader: %d reads, %d torn\n", reads, torn);
  return torn == 0 ? 0 : 1;
}

TEST_F(Settings, ConcurrentReadersNeverSeeATornFile) {
  put(R"({"theme":"dark"})");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  std::vector<zol::platform::Child> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(zol::test::spawn_child("settings_reader"));
  auto saver = zol::test::spawn_child("settings_saver", {zol::platform::is_windows ? "300" : "2000"});
  EXPECT_EQ(saver.wait().value_or(-1), 0);
  write_bytes(home() / "done", "");
  for (auto& r : readers) EXPECT_EQ(r.wait().value_or(-1), 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(text())["theme"], "dark");
}

// Two savers, each alternating between two records of its own, and a loader
// that must find one of the four every time: never no file, never the
// default record. Another feature's member outlives them all.
SyncSettings racing_record(const std::string& saver, int parity) {
  SyncSettings s;
  s.state = parity != 0 ? SyncState::Declined : SyncState::RemindLater;
  s.remote_url = saver + "-" + std::to_string(parity);
  // Sizes differ, so that a read of a file half replaced would show.
  s.last_failure_reason = std::string(parity != 0 ? 3000 : 10, 'x');
  return s;
}

bool is_racing_record(const SyncSettings& s) {
  for (const char* saver : {"a", "b"}) {
    for (int parity : {0, 1}) {
      if (s == racing_record(saver, parity)) return true;
    }
  }
  return false;
}

// Windows cannot rename over a file that is open anywhere, so a save may
// find the loader's read in its way for the whole half second of its retries
// on a loaded machine, and fail, leaving the file as it was. A few of those
// are Windows as it is; any other failure is a fault.
ZOL_TEST_CHILD(alternating_saver) {
  const int rounds = std::stoi(args[1]);
  int failed = 0, held = 0;
  for (int i = 0; i < rounds; ++i) {
    auto saved = save_sync_settings(racing_record(args[0], i % 2));
    if (saved) continue;
    if (zol::platform::is_windows && saved.error().code() == std::errc::permission_denied && held < rounds / 10) {
      ++held;
      continue;
    }
    if (failed++ == 0) std::fprintf(stderr, "saver %s: %s\n", args[0].c_str(), saved.error().message().c_str());
  }
  std::printf("saver %s: %d saves, %d refused while the file was held\n", args[0].c_str(), rounds, held);
  return std::min(failed, 90);
}

ZOL_TEST_CHILD(checking_loader) {
  const fs::path done = zol::home::settings_path().parent_path() / "done";
  int loads = 0, bad = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline) {
    const auto got = read_sync_settings();
    ++loads;
    if (!got || !is_racing_record(*got)) {
      const std::string why = got ? "a record no saver saved" : got.error().message();
      if (bad++ == 0) std::fprintf(stderr, "loader: %s\n", why.c_str());
    }
  }
  std::printf("loader: %d loads, %d wrong\n", loads, bad);
  return bad == 0 && loads > 0 ? 0 : 1;
}

TEST_F(Settings, ConcurrentSaversKeepOtherMembersAndLoadsFindASavedRecord) {
  put(R"({"other":{"v":1}})");
  ASSERT_TRUE(save_sync_settings(racing_record("a", 0)));
  auto loader = zol::test::spawn_child("checking_loader");
  auto a = zol::test::spawn_child("alternating_saver", {"a", "300"});
  auto b = zol::test::spawn_child("alternating_saver", {"b", "300"});
  EXPECT_EQ(a.wait().value_or(-1), 0);
  EXPECT_EQ(b.wait().value_or(-1), 0);
  write_bytes(home() / "done", "");
  EXPECT_EQ(loader.wait().value_or(-1), 0);
  const auto doc = nlohmann::ordered_json::parse(text());
  EXPECT_EQ(doc.value("other", nlohmann::ordered_json()), nlohmann::ordered_json::parse(R"({"v":1})"));
  EXPECT_TRUE(is_racing_record(load_sync_settings()));
}

// Another program holding settings.json with share mode 0 (Windows).
// --- read-modify-saves that exclude each other ----------------------------------

// A read-modify-save of its own in another process, slow on purpose: it
// stamps the record it read, marks `inside` and keeps its change open until
// `go` appears.
ZOL_TEST_CHILD(slow_update) {
  const fs::path dir = zol::platform::path_from_utf8(args[0]);
  const auto updated = update_sync_settings([&](SyncSettings& s) {
    s.last_prompted_ts = "2026-03-14T09:26:53Z";
    write_bytes(dir / "inside", "");
    if (!zol::test::wait_for_files({dir / "go"}, std::chrono::seconds(120))) std::exit(3);
  });
  if (!updated) std::fprintf(stderr, "slow update: %s\n", updated.error().message().c_str());
  return updated ? 0 : 1;
}

// `sync set declined` while a render's stamp is in flight: whichever comes
// second reads what the first saved, so both the answer and the stamp
// survive. Without the lock the render saved the record it had read, and
// the answer was lost.
TEST_F(Settings, AnswerSavedWhileAnotherUpdateIsInFlightSurvives) {
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  auto child = zol::test::spawn_child("slow_update", {utf8(home())});
  ASSERT_TRUE(zol::test::wait_for_files({home() / "inside"}, std::chrono::seconds(120)));
  std::thread answer_thread;
  std::expected<SyncSettings, zol::Error> answered = std::unexpected(zol::Error());
  std::atomic<bool> answer_done{false};
  answer_thread = std::thread([&] {
    answered = update_sync_settings([](SyncSettings& s) { s.state = SyncState::Declined; });
    answer_done = true;
  });
  // Time for an answer that does not wait to be saved, before the other
  // update saves: a lock makes it wait instead, for as long as that takes.
  for (int i = 0; i < 100 && !answer_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_bytes(home() / "go", "");
  EXPECT_EQ(child.wait().value_or(-1), 0);
  answer_thread.join();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->state, SyncState::Declined);
  EXPECT_EQ(answered->last_prompted_ts, "2026-03-14T09:26:53Z");
  const auto stored = read_sync_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, SyncState::Declined) << "the answer was lost";
  EXPECT_EQ(stored->last_prompted_ts, "2026-03-14T09:26:53Z") << "the stamp was lost";
}

// A lock that another holder keeps past the budget: a busy error that names
// the lock, and nothing saved.
TEST_F(Settings, UpdateGivesUpOnALockKeptForFiveSeconds) {
  put(R"({"theme":"dark"})");
  auto held = zol::platform::lock_file(home() / "settings.json.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  bool changed = false;
  const auto updated = update_sync_settings([&](SyncSettings&) { changed = true; });
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().kind() == zol::Error::Kind::Busy) << updated.error().message();
  EXPECT_THAT(updated.error().message(), HasSubstr("settings.json.lock (another program kept it locked for 5 s)"));
  EXPECT_FALSE(changed);
  EXPECT_EQ(text(), R"({"theme":"dark"})");
}

TEST_F(Settings, HeldFileIsWaitedForAndThenAnError) {
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "share modes are a Windows feature";
  SyncSettings declined;
  declined.state = SyncState::Declined;
  ASSERT_TRUE(save_sync_settings(declined));
  const std::string before = text();
  {
    zol::test::FileHold hold(file(), zol::test::FileHold::Shares::Nothing);
    ASSERT_TRUE(hold.held());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      hold.release();
    });
    const auto got = read_sync_settings();
    release.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->state, SyncState::Declined);
  }
  {
    zol::test::FileHold hold(file(), zol::test::FileHold::Shares::Nothing);
    ASSERT_TRUE(hold.held());
    EXPECT_FALSE(read_sync_settings());
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(save_sync_settings(SyncSettings{}));
  }
  EXPECT_EQ(text(), before);
}

// A home given in the \\?\ (verbatim) or \\.\ (device) form of a Windows path.
class PrefixedHome : public TempHome, public ::testing::WithParamInterface<const char*> {};

TEST_P(PrefixedHome, EveryOperationWorks) {
  if constexpr (!zol::platform::is_windows) GTEST_SKIP() << "these prefixes are Windows path forms";
  const fs::path plain = home() / "v" / "h";  // missing levels are made through the prefixed path
  ScopedEnv env("ZOL_HOME", std::string(GetParam()) + utf8(plain));
  SyncSettings s;
  s.state = SyncState::Declined;
  s.remote_url = "git@example.invalid:u/r.git";
  for (int i = 0; i < 2; ++i) {  // a new file, then one replaced
    const auto saved = save_sync_settings(s);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  const auto read = read_sync_settings();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s);
  EXPECT_THAT(read_bytes(plain / "settings.json"), StartsWith("{\n  \"sync\": {\n    \"state\": \"declined\""));
  const auto queued = zol::spool::enqueue("owl", "sender", "body");
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_TRUE(fs::exists(plain / "owlery" / "owl" / "spool.db"));
  EXPECT_EQ(names_in(plain), (std::vector<std::string>{"owlery", "settings.json"}));
}

INSTANTIATE_TEST_SUITE_P(Forms, PrefixedHome, ::testing::Values("\\\\?\\", "\\\\.\\"),
                         [](const auto& info) { return std::string(info.index == 0 ? "verbatim" : "device"); });

// ------------------------------------------------------------ decision ----

struct DecisionCase {
  const char* name;
  bool gh;
  SyncState state;
  std::optional<std::string> remind_after;
  std::string now;
  bool due;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, Table) {
  const auto& c = GetParam();
  SyncSettings s;
  s.state = c.state;
  s.remind_after_ts = c.remind_after;
  EXPECT_EQ(s.should_prompt(c.now, c.gh), c.due);
}

const std::string kNow = "2026-03-14T09:26:53Z";

INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(DecisionCase{"no_gh_unset", false, SyncState::Unset, std::nullopt, kNow, false},
                      DecisionCase{"no_gh_remind", false, SyncState::RemindLater, std::nullopt, kNow, false},
                      DecisionCase{"unset", true, SyncState::Unset, "2099-01-01T00:00:00Z", kNow, true},
                      DecisionCase{"enabled", true, SyncState::Enabled, std::nullopt, kNow, false},
                      DecisionCase{"declined", true, SyncState::Declined, std::nullopt, kNow, false},
                      DecisionCase{"failing", true, SyncState::Failing, std::nullopt, kNow, false},
                      DecisionCase{"remind_no_time", true, SyncState::RemindLater, std::nullopt, kNow, true},
                      DecisionCase{"remind_equal", true, SyncState::RemindLater, kNow, kNow, true},
                      DecisionCase{"remind_one_second_later", true, SyncState::RemindLater, "2026-03-14T09:26:54Z",
                                   kNow, false},
                      DecisionCase{"remind_passed", true, SyncState::RemindLater, "2026-03-14T09:26:52Z", kNow, true},
                      DecisionCase{"remind_empty", true, SyncState::RemindLater, "", kNow, true},
                      // Compared as bytes, not as instants.
                      DecisionCase{"remind_offset_text", true, SyncState::RemindLater, "2026-03-14T10:00:00+01:00",
                                   "2026-03-14T09:30:00Z", false},
                      // A prefix is smaller; bytes above 0x7F are larger than ASCII.
                      DecisionCase{"remind_prefix", true, SyncState::RemindLater, "2026-03-14", kNow, true},
                      DecisionCase{"remind_high_bytes", true, SyncState::RemindLater, "2026\xC3\xA9", "2026z", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- clock ----

TEST(Clock, FractionIsCutOffNotRounded) {
  using namespace std::chrono;
  const sys_days day = year{2026} / March / 14;
  const auto t = day + hours{9} + minutes{26} + seconds{53} + milliseconds{999};
  EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(t)), "2026-03-14T09:26:53Z");
  EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  const sys_days leap = year{2024} / February / 29;
  EXPECT_EQ(format_rfc3339(leap + hours{23} + minutes{59} + seconds{59}), "2024-02-29T23:59:59Z");
}

TEST(Clock, NowHasTheFixedForm) {
  const std::string before = format_rfc3339(std::chrono::system_clock::now());
  const std::string now = now_rfc3339();
  ASSERT_EQ(now.size(), 20u);
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(now[i], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now[16], ':');
  EXPECT_EQ(now[19], 'Z');
  EXPECT_GE(now, before);
}

}  // namespace
