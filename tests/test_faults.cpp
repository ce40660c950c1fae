// Crashes, hostile files and odd messages. Whatever lies in the home, the
// library answers with its own outcome (an error value, a default record, a
// queued message, none), never a crash or a hang, and leaves every file that
// was readable before as it was. Each test prints the figures of its run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/protocol.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "common/owl_id.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/loopback.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zol::test::TempHome;
using Clock = std::chrono::steady_clock;

// --- reading a database the way an outside reader does ----------------------

using zol::test::sqlite::Open;
using zol::test::sqlite::RawDb;
using zol::test::sqlite::Value;

// The same seed gives the same bytes on every platform, as the standard fixes the sequence of
// mt19937; a failing case can thus be repeated exactly.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Gives -1 when the file does not open or the count cannot be read, so that a broken database is
// not mistaken for one with 0 rows.
std::int64_t count_rows(const fs::path& db_file) {
  RawDb db(db_file);
  if (!db.ok()) return -1;
  const auto n = db.value("SELECT COUNT(*) FROM messages");
  return n && std::holds_alternative<std::int64_t>(*n) ? std::get<std::int64_t>(*n) : -1;
}

// Every path below `root`, with the bytes of each file (none for a directory).
using Snapshot = std::map<fs::path, std::optional<std::string>>;
// The walk uses error codes, so an error ends it instead of throwing, and the map then holds what
// was found up to there.
Snapshot snapshot(const fs::path& root) {
  Snapshot snap;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) {
      snap[it->path()] = std::nullopt;
    } else {
      // An empty file is stored as an empty string, which differs from the nullopt of a directory;
      // expect_kept relies on that to tell the kinds apart.
      snap[it->path()] = zol::test::read_bytes(it->path());
    }
  }
  return snap;
}

// Everything of `before` is still there, of the same kind, with the same bytes.
void expect_kept(const Snapshot& before, const Snapshot& after) {
  // Only paths of `before` are looked up, so new files in `after` are allowed. The ASSERT lines
  // leave just this helper: the calling test goes on after a failure.
  for (const auto& [path, bytes] : before) {
    const auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    ASSERT_EQ(it->second.has_value(), bytes.has_value()) << path << " changed between file and directory";
    if (bytes) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a failure, and
      // some of these files hold megabytes.
      EXPECT_TRUE(*it->second == *bytes) << path << " changed its content";
    }
  }
}

// --- a writer killed at random moments ---------------------------------------

// Enqueues numbered messages until killed; after each enqueue that returned
// success it appends the number to its log, and flushes, so that the log
// holds only what the library acknowledged.
ZOL_TEST_CHILD(spool_writer) {
  // args: owl id, first number, log file. Apart from the exit code 2 for a wrong call, the loop
  // below has no way out; the parent ends it with a kill.
  if (args.size() != 3) return 2;
  const std::string owl = args[0];
  std::uint64_t seq = std::stoull(args[1]);
  std::ofstream log(zol::platform::path_from_utf8(args[2]), std::ios::binary | std::ios::app);
  for (;; ++seq) {
    // Bodies of up to 24 KiB spill into overflow pages, so a kill can land
    // in the middle of a multi-page write.
    std::string body = "seq " + std::to_string(seq) + " ";
    // For example, 100000003 leaves 3 when divided by 25 and 25 when divided by 26, so 3 * 997 =
    // 2991 times 'z' follow the number. The longest filling is 24 * 997 = 23928 bytes.
    body.append((seq % 25) * 997, static_cast<char>('a' + seq % 26));
    // A refused number is neither logged nor tried again; the gap does no harm, since only logged
    // numbers are looked for later.
    if (!zol::spool::enqueue(owl, "writer", body)) continue;
    // Logged after the enqueue, never before it: a kill between the two leaves a row without a log
    // line, which the test accepts, whereas the other order could report a loss that never
    // happened. The flush hands the line to the system, where it outlives the killed process.
    log << seq << '\n' << std::flush;
  }
}

std::set<std::uint64_t> acknowledged(const fs::path& log) {
  std::set<std::uint64_t> seqs;
  const std::string text = zol::test::read_bytes(log);
  // `start` is the first byte after the last line feed seen, so when no further line feed is
  // found, whatever remains is the cut line.
  std::size_t start = 0;
  // A line the kill cut short was never acknowledged in full: skipped.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    seqs.insert(std::stoull(text.substr(start, nl - start)));
  }
  return seqs;
}

// writers times rounds is the number of kills, 1 * 24 = 24 and 3 * 20 = 60 for the cases below; it
// has to stay at 20 or more for the check at the end of the test.
struct KillCase {
  const char* name;
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
  int writers;
  int rounds;
};

// TempHome is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second testing::Test base.
class KilledWriters : public TempHome, public ::testing::WithParamInterface<KillCase> {};

// Starts writers on one shared spool, kills them at random moments, round after round, and
// collects from their logs what was acknowledged. At the end each logged number must have its row
// and the database must pass SQLite's own check. Rows without a log line are fine.
TEST_P(KilledWriters, KeepEveryAcknowledgedMessageInASoundSpool) {
  const KillCase kc = GetParam();
  const std::string owl = "crash-owl";
  const fs::path logs = home() / "acks";
  fs::create_directories(logs);
  // A new seed for each run, printed at the end. It repeats the random delays and the order of the
  // kills, but not the exact point a writer has reached when it dies.
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::set<std::uint64_t> acked;
  int kills = 0;

  for (int round = 0; round < kc.rounds; ++round) {
    std::vector<zol::platform::Child> children;
    std::vector<fs::path> round_logs;
    for (int w = 0; w < kc.writers; ++w) {
      round_logs.push_back(logs / ("r" + std::to_string(round) + "-w" + std::to_string(w) + ".log"));
      // Each writer of each round gets a range of 100 million numbers of its own, so that no
      // number is used twice. With three writers, writer 1 of round 2 starts at (2 * 3 + 1 + 1) *
      // 100000000 = 800000000. The last ranges pass 32 bits, hence the cast before the
      // multiplication.
      const auto first = static_cast<std::uint64_t>(round * kc.writers + w + 1) * 100'000'000ULL;
      children.push_back(zol::test::spawn_child(
          "spool_writer", {owl, std::to_string(first), zol::platform::path_to_utf8(round_logs.back())}));
    }
    // One round in four is killed early, while the writers may still be
    // starting, creating the perch or setting up the database.
    if (round % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    } else {
      // In the other rounds the kill waits until writer 0 has logged something, so that it lands
      // among running writes. The remaining writers may be at any stage.
      const auto deadline = Clock::now() + 60s;
      while (zol::test::read_bytes(round_logs[0]).empty()) {
        ASSERT_LT(Clock::now(), deadline) << "writer 0 acknowledged nothing within 60 s (round " << round << ")";
        // Notices a writer that ended by itself at once instead of after the full 60 s. The outer
        // value says whether asking worked, the inner one holds an exit code once the child has
        // ended.
        auto ended = children[0].try_wait();
        ASSERT_TRUE(ended && !*ended) << "writer 0 ended on its own (round " << round << ")";
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    }
    // Mixes up who dies first. From here on `children` and `round_logs` no longer match by index;
    // nothing below pairs them.
    std::shuffle(children.begin(), children.end(), rng);
    for (auto& child : children) {
      ASSERT_TRUE(child.kill()) << "kill failed in round " << round;
      (void)child.wait();
      ++kills;
      // A short gap between kills lets the surviving writers go on with the spool after a
      // neighbour has died in the middle of its work.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
    // Read only now that every writer of the round has been killed and waited for, so the logs no
    // longer grow.
    for (const auto& log : round_logs) acked.merge(acknowledged(log));
  }

  const fs::path spool = home() / "owlery" / owl / "spool.db";
  // Held in an optional so that the connection can be closed below, before the library opens the
  // spool again.
  std::optional<RawDb> db(std::in_place, spool);
  ASSERT_TRUE(db->ok()) << "no readable spool.db after the kills";
  const std::string integrity = db->one("PRAGMA integrity_check");
  EXPECT_EQ(integrity, "ok");

  std::set<std::uint64_t> stored;
  for (const auto& row : db->rows("SELECT body FROM messages")) {
    // Drops the leading "seq "; stoull then stops at the blank behind the number. A body of
    // another form would make it throw, which is why the message "the kills" is queued only after
    // this loop.
    stored.insert(std::stoull(zol::test::sqlite::render(row[0]).substr(4)));
  }
  std::vector<std::uint64_t> lost;
  // set_difference needs both ranges sorted, which std::set gives. It yields numbers that were
  // acknowledged but have no row; the opposite case is not counted.
  std::ranges::set_difference(acked, stored, std::back_inserter(lost));
  db.reset();

  // The spool still takes messages after all that.
  EXPECT_TRUE(zol::spool::enqueue(owl, "after", "the kills"));
  std::printf(
      "[ faults   ] killed writers (%s): seed %u, %d writers, %d rounds, %d kills, %zu acknowledged, "
      "%zu rows, %zu lost, integrity %s\n",
      kc.name, seed, kc.writers, kc.rounds, kills, acked.size(), stored.size(), lost.size(), integrity.c_str());
  // This and the next check keep the test from passing without having shown anything: no kills or
  // no acknowledged messages would also mean no losses.
  EXPECT_GE(kills, 20);
  EXPECT_FALSE(acked.empty()) << "no writer ever got an enqueue acknowledged";
  // lost.front() is evaluated only when the check fails, so it is never called on an empty vector.
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged messages are missing, the first is seq " << lost.front();
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledWriters, ::testing::Values(KillCase{"one", 1, 24}, KillCase{"three", 3, 20}),
                         [](const auto& info) { return std::string(info.param.name) + "_writers"; });

// --- the library's own files, replaced by something else ---------------------

struct PerchObstacle {
  const char* name;
  friend void PrintTo(const PerchObstacle& c, std::ostream* os) { *os << c.name; }
  // Chosen together with the obstacle: "scout-w2" is stopped by a plain file at "scout", because
  // its perch lies below that of its parent.
  std::string owl_id;
  // Puts the obstacle in place, given the owlery directory, before the library is asked to queue
  // anything.
  std::function<void(const fs::path& owlery)> lay;
};

class PerchObstacles : public TempHome, public ::testing::WithParamInterface<PerchObstacle> {};

// Tries both ways in, enqueue and send, against a perch that cannot hold a spool. The obstacle
// itself has to survive: the library may refuse the message, but not clear away a file or
// directory that it cannot use.
TEST_P(PerchObstacles, RefuseTheMessageAndTouchNothing) {
  const auto& param = GetParam();
  const fs::path owlery = zol::home::owlery_dir();
  param.lay(owlery);
  // Taken after the obstacle is laid, so that the obstacle counts among the things to be kept.
  const Snapshot before = snapshot(home());
  const fs::path perch = zol::home::perch_dir(param.owl_id);

  const auto queued = zol::spool::enqueue(param.owl_id, "sender", "body");
  EXPECT_FALSE(queued) << "the message was queued although the perch holds no usable spool";
  if (!queued) std::printf("[ faults   ] %s: enqueue refused: %s\n", param.name, queued.error().message().c_str());
  zol::post::send(param.owl_id, "sender", "body");  // no result; must not crash

  const Snapshot after = snapshot(home());
  expect_kept(before, after);
  // The marker would announce messages that no spool holds.
  EXPECT_FALSE(zol::platform::exists(perch / ".has-messages")) << "a marker without a row";
}

// Gives a file that passes a look at its first bytes and fails only once SQLite reads further,
// unlike the case of purely random bytes. 64 KiB make 16 pages of the size set below.
std::string sqlite_header_then_garbage() {
  std::string s = random_bytes(64 * 1024, 7);
  // The length is given because the NUL is part of the 16-byte signature; a view built from the
  // literal alone would stop before it.
  const std::string_view magic("SQLite format 3\0", 16);
  std::copy(magic.begin(), magic.end(), s.begin());
  s[16] = 0x10;  // page size 4096
  s[17] = 0x00;
  s[18] = s[19] = 1;  // legacy journal, so that WAL mode has to rewrite the header
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PerchObstacles,
    ::testing::Values(PerchObstacle{"spool_db_of_random_bytes", "bad-owl",
                                    [](const fs::path& o) {
                                      fs::create_directories(o / "bad-owl");
                                      zol::test::write_bytes(o / "bad-owl" / "spool.db", random_bytes(1 << 20, 1));
                                    }},
                      PerchObstacle{"spool_db_with_header_then_garbage", "bad-owl",
                                    [](const fs::path& o) {
                                      fs::create_directories(o / "bad-owl");
                                      zol::test::write_bytes(o / "bad-owl" / "spool.db", sqlite_header_then_garbage());
                                    }},
                      PerchObstacle{"directory_named_spool_db", "bad-owl",
                                    [](const fs::path& o) {
                                      fs::create_directories(o / "bad-owl" / "spool.db");
                                      // A file inside shows that the directory was not emptied or
                                      // replaced on the way.
                                      zol::test::write_bytes(o / "bad-owl" / "spool.db" / "keep", "kept");
                                    }},
                      PerchObstacle{
                          "perch_is_a_plain_file", "bad-owl",
                          [](const fs::path& o) { zol::test::write_bytes(o / "bad-owl", "not a directory"); }},
                      PerchObstacle{"parent_perch_is_a_plain_file", "scout-w2",
                                    [](const fs::path& o) { zol::test::write_bytes(o / "scout", "not a directory"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain file counts as an existing owlery; what fails is the perch below.
TEST_F(TempHome, OwleryThatIsAPlainFileRefusesTheMessage) {
  zol::test::write_bytes(home() / "owlery", "not a directory");
  EXPECT_FALSE(zol::spool::enqueue("owl", "s", "b"));
  zol::post::send("owl", "s", "b");
  EXPECT_EQ(zol::test::read_bytes(home() / "owlery"), "not a directory");
}

// A home that cannot hold an owlery is treated differently from a broken perch: both calls throw
// zol::Stop, even send, which otherwise gives no result.
TEST_F(TempHome, HomeThatIsAPlainFileStopsEnqueueAndSend) {
  const fs::path file = home() / "home-file";
  zol::test::write_bytes(file, "not a directory");
  zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(file));
  // std::function gives the two lambdas one common type, which the initializer list needs.
  for (const auto& call : {std::function<void()>([] { (void)zol::spool::enqueue("owl", "s", "b"); }),
                           std::function<void()>([] { zol::post::send("owl", "s", "b"); })}) {
    try {
      call();
      ADD_FAILURE() << "no stop";
    } catch (const zol::Stop& stop) {
      // Only the beginning is compared, as the rest of the text may differ between systems.
      EXPECT_TRUE(std::string_view(stop.what()).starts_with("Failed to create owlery directory: ")) << stop.what();
    }
  }
  EXPECT_EQ(zol::test::read_bytes(file), "not a directory");
}

// Permissions: root, and Windows for directories, ignore them; the probe
// tells whether this run can show anything.
bool can_create_in(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  {
    // The inner block closes the stream before the removal below, as Windows does not delete a
    // file that is open in the usual way.
    std::ofstream out(probe, std::ios::binary);
    if (!out) return false;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

TEST_F(TempHome, ReadOnlyPerchRefusesTheMessage) {
  const fs::path perch = zol::home::owlery_dir() / "ro-owl";
  fs::create_directories(perch);
  fs::permissions(perch, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Gives the owner full rights again however the test ends, skip and failed assertion included,
  // so that the temporary home can be cleaned up. The error code keeps the destructor from
  // throwing.
  struct Restore {
    fs::path p;
    ~Restore() {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    }
  } restore{perch};
  // Asked only after the permissions are set and `restore` exists: GTEST_SKIP returns from the
  // test, and the destructor still has to run.
  if (can_create_in(perch)) {
    GTEST_SKIP() << "a read-only directory still takes new files here ("
                 << (zol::platform::is_windows ? "Windows ignores the read-only attribute on directories"
                                               : "running as root, which ignores permissions")
                 << "): nothing to show";
  }
  const auto queued = zol::spool::enqueue("ro-owl", "sender", "body");
  EXPECT_FALSE(queued);
  zol::post::send("ro-owl", "sender", "body");
  EXPECT_FALSE(zol::platform::exists(perch / "spool.db"));
  EXPECT_FALSE(zol::platform::exists(perch / ".has-messages"));
}

TEST_F(TempHome, ReadOnlySpoolDbKeepsItsRows) {
  // Creates the spool with one row while the file can still be written; the permissions change
  // only afterwards.
  ASSERT_TRUE(zol::spool::enqueue("ro-owl", "sender", "first"));
  const fs::path db = home() / "owlery" / "ro-owl" / "spool.db";
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Restore {
    fs::path p;
    ~Restore() {
      std::error_code ec;
      fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
    }
  } restore{db};
  // Opens for appending because a plain output stream would cut the file to nothing where writing
  // is allowed, and the row with it.
  if (std::ofstream(db, std::ios::binary | std::ios::app)) {
    GTEST_SKIP() << "a read-only file can still be opened for writing here (running as root): nothing to show";
  }
  const auto queued = zol::spool::enqueue("ro-owl", "sender", "second");
  EXPECT_FALSE(queued);
  // One row means both that "first" is still there and that "second" did not get in; -1 would mean
  // that the database no longer opens.
  EXPECT_EQ(count_rows(db), 1);
}

// --- the registry, replaced by something else -------------------------------

struct RegistryObstacle {
  const char* name;
  friend void PrintTo(const RegistryObstacle& c, std::ostream* os) { *os << c.name; }
  // Puts something other than a database at the path of the registry.
  std::function<void(const fs::path& registry)> lay;
};

class RegistryObstacles : public TempHome, public ::testing::WithParamInterface<RegistryObstacle> {};

// A registry that cannot be read counts as one without the owl: the lookups give none, the
// deletion reports false, and send falls back to the spool. The broken registry itself must stay
// as it was laid, not be replaced by a new one.
TEST_P(RegistryObstacles, LookupsFindNothingAndTheMessageIsQueued) {
  const fs::path owlery = zol::home::owlery_dir();
  GetParam().lay(owlery / ".registry");
  const Snapshot before = snapshot(home());

  EXPECT_EQ(zol::registry::agent_address("reg-owl", owlery), std::nullopt);
  EXPECT_EQ(zol::registry::agent_pid("reg-owl", owlery), std::nullopt);
  EXPECT_FALSE(zol::registry::delete_agent("reg-owl", owlery));
  zol::post::send("reg-owl", "sender", "body");

  EXPECT_EQ(count_rows(owlery / "reg-owl" / "spool.db"), 1) << "the message was not queued";
  expect_kept(before, snapshot(home()));
}

INSTANTIATE_TEST_SUITE_P(Faults, RegistryObstacles,
                         ::testing::Values(RegistryObstacle{"registry_is_a_directory",
                                                            [](const fs::path& r) {
                                                              fs::create_directories(r);
                                                              zol::test::write_bytes(r / "keep", "kept");
                                                            }},
                                           RegistryObstacle{"registry_of_random_bytes",
                                                            [](const fs::path& r) {
                                                              zol::test::write_bytes(r, random_bytes(1 << 16, 2));
                                                            }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A table made by another writer: no declared types, so every value keeps
// the type it was written with.
struct WrongTypes {
  const char* name;
  friend void PrintTo(const WrongTypes& c, std::ostream* os) { *os << c.name; }
  std::string address_sql;  // SQL expressions; $PORT is a loopback port that refuses
  std::string pid_sql;
  // nullopt means that the lookup must give none. $PORT is replaced here as well, so that a
  // readable address is compared with the real port.
  std::optional<std::string> address;  // what the lookups must give
  std::optional<std::uint32_t> pid;
};

class RegistryWrongTypes : public TempHome, public ::testing::WithParamInterface<WrongTypes> {};

// Stores values of unexpected types in the registry, checks what the lookups make of them, then
// sends. Where the address is readable, the connection is refused, so in each case the message has
// to end up in the spool. The registration must remain, since an unreadable pid does not prove
// that the process is gone.
TEST_P(RegistryWrongTypes, GiveNoneAndNeverCostTheRegistration) {
  const auto& p = GetParam();
  zol::test::LoopbackPeer refusing(zol::test::Loopback::V4, zol::test::LoopbackPeer::NOT_LISTENING);
  const auto expand = [&](std::string s) {
    for (std::size_t at; (at = s.find("$PORT")) != std::string::npos;) {
      s.replace(at, 5, std::to_string(refusing.port()));
    }
    return s;
  };
  const fs::path owlery = zol::home::owlery_dir();
  {
    RawDb db(owlery / ".registry", Open::Create);
    // Were pid declared INTEGER, SQLite would store the text '4242' as a number, and the case
    // "pid_text" would no longer test a text.
    ASSERT_EQ(db.exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address, pid, started)"), SQLITE_OK);
    ASSERT_EQ(
        db.exec("INSERT INTO agents VALUES ('typed-owl', " + expand(p.address_sql) + ", " + p.pid_sql + ", 'then')"),
        SQLITE_OK)
        << db.last_error();
  }
  const auto expected_address = p.address ? std::optional(expand(*p.address)) : std::nullopt;
  EXPECT_EQ(zol::registry::agent_address("typed-owl", owlery), expected_address);
  EXPECT_EQ(zol::registry::agent_pid("typed-owl", owlery), p.pid);

  zol::post::send("typed-owl", "sender", "body");
  EXPECT_EQ(count_rows(owlery / "typed-owl" / "spool.db"), 1) << "the message was not queued";
  RawDb db(owlery / ".registry");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.rows("SELECT id FROM agents").size(), 1u)
      << "a registration was deleted although its pid could not be read";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RegistryWrongTypes,
    ::testing::Values(
        WrongTypes{"address_integer", "40123", "4242", std::nullopt, 4242},
        WrongTypes{"address_blob_of_valid_text", "CAST('127.0.0.1:$PORT' AS BLOB)", "4242", std::nullopt, 4242},
        WrongTypes{"address_not_utf8", "CAST(x'ff3a31' AS TEXT)", "4242", std::nullopt, 4242},
        WrongTypes{"address_and_pid_null", "NULL", "NULL", std::nullopt, std::nullopt},
        WrongTypes{"pid_text", "'127.0.0.1:$PORT'", "'4242'", "127.0.0.1:$PORT", std::nullopt},
        WrongTypes{"pid_real", "'127.0.0.1:$PORT'", "4242.5", "127.0.0.1:$PORT", std::nullopt},
        WrongTypes{"pid_negative", "'127.0.0.1:$PORT'", "-1", "127.0.0.1:$PORT", std::nullopt},
        // Cut to 32 bits this would be 0, a process that never runs.
        WrongTypes{"pid_above_32_bits", "'127.0.0.1:$PORT'", "4294967296", "127.0.0.1:$PORT", std::nullopt},
        WrongTypes{"pid_blob", "'127.0.0.1:$PORT'", "x'00000000'", "127.0.0.1:$PORT", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- settings.json, replaced by something else ------------------------------

// Loads and checks that the record is the default one, then (with "save")
// saves it, and last writes its exit code to the file named by its second
// argument. Exit 0: done; 10: the save returned an error; 3: the load did
// not give the default record.
ZOL_TEST_CHILD(settings_load_save) {
  if (args.size() != 2) return 2;
  int code = 0;
  // A load that gives anything but the default sets the code to 3 and skips the save, so the file
  // is not overwritten after a wrong load.
  if (!(zol::sync_settings::load_sync_settings() == zol::sync_settings::SyncSettings{})) {
    code = 3;
  } else if (args[0] == "save") {
    code = zol::sync_settings::save_sync_settings(zol::sync_settings::SyncSettings{}) ? 0 : 10;
  }
  zol::test::write_bytes(zol::platform::path_from_utf8(args[1]), std::to_string(code));
  return code;
}

// The exit code of a child that ran to its end and said so; a child that
// ended without its marker crashed, whatever its exit code (Wine reports an
// unhandled stack overflow as exit code 0). None: still running at `limit`.
std::optional<std::string> run_settings_child(const std::string& mode, const fs::path& marker,
                                              std::chrono::seconds limit) {
  // Polls instead of waiting, so that a hanging child can be told from a crashed one. The text
  // returned is the marker's content ("0", "3" or "10") or a sentence about a failed wait or a
  // crash.
  auto child = zol::test::spawn_child("settings_load_save", {mode, zol::platform::path_to_utf8(marker)});
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto ended = child.try_wait();
    if (!ended) return "wait failed: " + ended.error().message();
    if (*ended) {
      // The first star takes the result of try_wait, the second the exit code inside it, which is
      // there only because the child has ended.
      if (!zol::platform::exists(marker)) return "crashed (exit code " + std::to_string(**ended) + ")";
      return zol::test::read_bytes(marker);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Replaces: the save succeeds and the file then holds a single member. Refused: the save returns
// an error and everything stays as it was. KeepsOrRefuses: either is right, as long as the
// existing member is not lost.
enum class SaveOutcome { Replaces, Refused, KeepsOrRefuses };

struct BadSettings {
  const char* name;
  friend void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.name; }
  std::function<void(const fs::path& settings)> lay;
  SaveOutcome outcome;
};

class BadSettingsFiles : public TempHome, public ::testing::WithParamInterface<BadSettings> {};

constexpr int kDeepLevels = 100'000;

// Runs two children one after the other on the same bad file, a load alone and a load with a save,
// and then judges the file by the outcome that the case expects. Both loads have to give the
// default record, whatever the file holds.
TEST_P(BadSettingsFiles, LoadGivesTheDefaultAndSaveNeitherCrashesNorHangs) {
  const auto& p = GetParam();
  const fs::path settings = zol::home::settings_path();
  p.lay(settings);
  const Snapshot before = snapshot(home());

  // In a child each, so that a crash or a hang shows as a failed case. The
  // markers lie outside the home, so that the snapshots do not see them.
  const zol::test::TempDir markers;
  auto start = Clock::now();
  const auto loaded = run_settings_child("load", markers.path() / "load", 240s);
  const double load_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(loaded.has_value()) << "the load alone still runs after 240 s";
  // The second child loads before it saves, so this time covers both steps.
  start = Clock::now();
  const auto saved = run_settings_child("save", markers.path() / "save", 240s);
  const double save_s = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(saved.has_value()) << "load and save still run after 240 s";
  std::printf("[ faults   ] settings %s: load: %s after %.1f s; load and save: %s after %.1f s\n", p.name,
              loaded->c_str(), load_s, saved->c_str(), save_s);
  ASSERT_EQ(*loaded, "0") << "the load alone did not give the default record, or crashed";
  // Must come before stoi: the text may also be a sentence such as "crashed (exit code 1)", on
  // which stoi would throw.
  ASSERT_TRUE(*saved == "0" || *saved == "10") << "the load and save child: " << *saved;
  const int code = std::stoi(*saved);

  switch (p.outcome) {
    case SaveOutcome::Replaces: {
      EXPECT_EQ(code, 0);
      // With exceptions switched off, text that is not JSON gives a discarded value, which the
      // is_object check then reports as a failure.
      const auto doc = nlohmann::ordered_json::parse(zol::test::read_bytes(settings), nullptr, false);
      ASSERT_TRUE(doc.is_object());
      EXPECT_EQ(doc.size(), 1u) << "a file that was no JSON object left members behind";
      break;
    }
    case SaveOutcome::Refused:
      EXPECT_EQ(code, 10);
      expect_kept(before, snapshot(home()));
      break;
    case SaveOutcome::KeepsOrRefuses:
      if (code == 10) {
        expect_kept(before, snapshot(home()));
      } else {
        // Compared as text, not parsed: the start of the file is enough to show that "deep" still
        // comes first, and the test need not follow its 100,000 levels itself.
        const std::string text = zol::test::read_bytes(settings);
        EXPECT_TRUE(text.starts_with("{\n  \"deep\": ["))
            << "the other feature's member lost its place; the file now holds " << text.size()
            << " bytes, starting: " << text.substr(0, 40);
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadSettingsFiles,
    ::testing::Values(
        // Over the 16 MiB that settings.json may hold: not read at all.
        BadSettings{"fifty_mib_of_random_bytes",
                    [](const fs::path& s) { zol::test::write_bytes(s, random_bytes(50u << 20, 3)); },
                    SaveOutcome::Refused},
        BadSettings{"fifty_mib_of_open_brackets",
                    [](const fs::path& s) { zol::test::write_bytes(s, std::string(50u << 20, '[')); },
                    SaveOutcome::Refused},
        BadSettings{"fifteen_mib_of_random_bytes",
                    [](const fs::path& s) { zol::test::write_bytes(s, random_bytes(15u << 20, 3)); },
                    SaveOutcome::Replaces},
        // Valid UTF-8 that a JSON reader must follow 15 million levels down
        // before it finds out that nothing closes.
        BadSettings{"fifteen_mib_of_open_brackets",
                    [](const fs::path& s) { zol::test::write_bytes(s, std::string(15u << 20, '[')); },
                    SaveOutcome::Replaces},
        BadSettings{"member_nested_100000_levels_deep",
                    [](const fs::path& s) {
                      // Every bracket is closed, so this is valid JSON of 8 + 2 * 100000 + 1 =
                      // 200009 bytes: small enough to be read, and hard only because of its depth.
                      zol::test::write_bytes(
                          s, "{\"deep\":" + std::string(kDeepLevels, '[') + std::string(kDeepLevels, ']') + "}");
                    },
                    SaveOutcome::KeepsOrRefuses},
        BadSettings{"settings_json_is_a_directory",
                    [](const fs::path& s) {
                      fs::create_directories(s);
                      zol::test::write_bytes(s / "keep", "kept");
                    },
                    SaveOutcome::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

// --- large and odd messages -------------------------------------------------

std::string expected_frame_text(std::string_view sender, std::string_view body) {
  // Builds the frame's text a second time, apart from the library, for comparison. Sender "s" and
  // body "b" give "__REPLY_TO__:s\nb\n"; an empty sender drops the whole first line, so an empty
  // message is a single line feed.
  std::string t;
  if (!sender.empty()) t.append("__REPLY_TO__:").append(sender).append("\n");
  return t.append(body).append("\n");
}

// Kept as Value, not as string, so that a comparison also notices a body stored with another type.
struct Stored {
  Value from_id, body;
};
// The highest id is taken as the newest row. None stands both for a database that does not open
// and for an empty table.
std::optional<Stored> newest_row(const fs::path& db_file) {
  RawDb db(db_file);
  if (!db.ok()) return std::nullopt;
  auto rows = db.rows("SELECT from_id, body FROM messages ORDER BY id DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  // Moved out of the rows because a body can be 64 MiB, which a copy would double.
  return Stored{std::move(rows[0][0]), std::move(rows[0][1])};
}

struct OddMessage {
  const char* name;
  friend void PrintTo(const OddMessage& c, std::ostream* os) { *os << c.name; }
  std::string sender;
  std::string body;
};

class OddMessages : public TempHome, public ::testing::WithParamInterface<OddMessage> {};

// Nothing may be cleaned up, cut or escaped on the way into the spool or into a frame, not even a
// reply marker that appears inside a sender or body.
TEST_P(OddMessages, AreStoredAndFramedByteForByte) {
  const auto& p = GetParam();
  ASSERT_TRUE(zol::spool::enqueue("odd-owl", p.sender, p.body));
  const auto row = newest_row(home() / "owlery" / "odd-owl" / "spool.db");
  ASSERT_TRUE(row);
  // Text, with every byte: a blob or a cut string fails here.
  EXPECT_EQ(row->from_id, Value(p.sender));
  EXPECT_EQ(row->body, Value(p.body));
  EXPECT_EQ(zol::protocol::frame_text(p.sender, p.body), expected_frame_text(p.sender, p.body));
}

using namespace std::string_literals;
// Texts with NUL bytes need the s suffix: made from a plain literal, the string would end at the
// first NUL and the case would test a shorter message.
INSTANTIATE_TEST_SUITE_P(
    Faults, OddMessages,
    ::testing::Values(OddMessage{"empty_sender_and_body", "", ""}, OddMessage{"nul_bytes_in_body", "s", "\0a\0\0b\0"s},
                      OddMessage{"nul_bytes_in_sender", "x\0y\0"s, "body"},
                      OddMessage{"only_nul_bytes", "\0"s, std::string(4096, '\0')},
                      OddMessage{"line_feeds_and_carriage_returns", "a\rb", "\n\r\n\n"},
                      OddMessage{"non_ascii", "h\xc3\xa9ron \xe2\x80\x94",
                                 "\xf0\x9f\xa6\x89 \xe2\x80\x94 \xe6\x97\xa5"},
                      OddMessage{"not_utf8", "\xff\xfe", "\xc0\x80 \xed\xa0\x80 \x80"},
                      OddMessage{"marker_inside", "__REPLY_TO__:x", "__REPLY_TO__:y\n__REPLY_TO__:"}),
    [](const auto& info) { return std::string(info.param.name); });

class LargeMessage : public TempHome {};

// 64 MiB of every byte value, sent to an owl that has no address (so into
// its spool) and to one that listens (so as one frame).
TEST_F(LargeMessage, Of64MiBIsStoredAndFramedWhole) {
  std::string body = random_bytes(64u << 20, 4);
  const std::string sender = "big\r\0sender"s;

  // No registry exists yet, so there is no address to find and the message goes into the spool.
  zol::post::send("big-owl", sender, body);
  const auto row = newest_row(home() / "owlery" / "big-owl" / "spool.db");
  ASSERT_TRUE(row);
  // get_if gives a null pointer when the value is not text; the check below stops the test before
  // the pointer is used.
  const auto* stored_body = std::get_if<std::string>(&row->body);
  ASSERT_TRUE(stored_body) << "the body is not stored as text";
  EXPECT_EQ(stored_body->size(), body.size());
  EXPECT_TRUE(*stored_body == body) << "the stored body differs";
  EXPECT_TRUE(row->from_id == Value(sender));

  const std::string text = zol::protocol::frame_text(sender, body);
  // 13 is the length of "__REPLY_TO__:", and the two ones are line feeds. With the 11 bytes of the
  // sender this makes 13 + 11 + 1 + 67108864 + 1 = 67108890.
  EXPECT_EQ(text.size(), 13 + sender.size() + 1 + body.size() + 1);
  EXPECT_TRUE(text == expected_frame_text(sender, body));

  zol::test::LoopbackPeer peer;
  const fs::path owlery = zol::home::owlery_dir();
  {
    RawDb db(owlery / ".registry", Open::Create);
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER "
                      "NOT NULL, started TEXT NOT NULL)"),
              SQLITE_OK);
    // The pid is that of the test itself, so the registration names a process that is running.
    ASSERT_EQ(db.exec("INSERT INTO agents VALUES ('live-owl', '" + peer.address() + "', " +
                      std::to_string(zol::platform::current_process_id()) + ", 'now')"),
              SQLITE_OK);
  }
  // Sent from a second thread because a frame of this size does not fit into the socket buffers:
  // the sender would wait for a reader while this thread never came to read.
  std::thread sender_thread([&] { zol::post::send("live-owl", sender, body); });
  const auto got = peer.receive_one(120s);
  // Joined before the assertion: an early return with the thread still joinable would end the
  // whole program through std::terminate.
  sender_thread.join();
  ASSERT_TRUE(got) << "no whole frame arrived";
  ASSERT_EQ(got->size(), 4 + text.size());
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*got)[i])); };
  // The first four bytes hold the length of the text, highest byte first, not counting themselves:
  // 67108890 is 04 00 00 1a. The cast through unsigned char in `b` keeps bytes from 0x80 up from
  // turning into negative numbers.
  EXPECT_EQ(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), text.size());
  EXPECT_TRUE(std::string_view(*got).substr(4) == text) << "the frame's text differs";
  EXPECT_FALSE(zol::platform::exists(owlery / "live-owl")) << "delivered live and queued as well";
  std::printf("[ faults   ] 64 MiB message: stored %zu bytes, framed %zu bytes\n", stored_body->size(), got->size());
}

// --- owl ids that try to leave the owlery -----------------------------------

std::string printable(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// `name` says what the id tries, for the case's name.
struct HostileId {
  const char* name;
  std::string id;
  friend void PrintTo(const HostileId& c, std::ostream* os) { *os << c.name << " \"" << printable(c.id) << '"'; }
};

class HostileOwlIds : public TempHome, public ::testing::WithParamInterface<HostileId> {};

// Works on the names alone, so the paths need not exist and links are not followed. With the base
// /h/owlery, /h/owlery/../up becomes /h/up, whose relative path starts with "..", so it is
// outside. A path counts as within itself, and paths without a common root give an empty result,
// which is outside.
bool is_within(const fs::path& p, const fs::path& base) {
  const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// An id is either accepted, and then its messages lie below the owlery exactly where perch_dir
// says, or refused by the library's own check. In both cases a scan of the whole home follows,
// looking for anything left elsewhere.
TEST_P(HostileOwlIds, PutNothingOutsideTheOwlery) {
  const std::string& id = GetParam().id;
  // Two spare levels, so that an id climbing out stays inside this test's
  // own directory, where the scan below finds what it left.
  const fs::path zol_home = home() / "up1" / "up2" / "home";
  zol::test::ScopedEnv env("ZOL_HOME", zol::platform::path_to_utf8(zol_home));
  // Asked for only after ZOL_HOME is set, so that the owlery belongs to the nested home.
  const fs::path owlery = zol::home::owlery_dir();
  const fs::path perch = zol::home::perch_dir(id);
  if (!is_within(perch, home())) {
    // An id that names a place outside this test's directory must be
    // refused before it touches the disk; it is not tried for real.
    EXPECT_TRUE(zol::owl_id::unsafe_perch_reason(id).has_value()) << perch;
    return;
  }
  const auto queued = zol::spool::enqueue(id, "sender", "body");
  zol::post::send(id, "sender", "body");
  if (queued) {
    // The second half rules out that the perch is the owlery itself, as is_within holds for equal
    // paths in both directions.
    EXPECT_TRUE(is_within(perch, owlery) && !is_within(owlery, perch)) << "accepted an id whose perch is " << perch;
    // Two rows: one from enqueue, one from send.
    EXPECT_EQ(count_rows(perch / "spool.db"), 2) << "the messages are not where perch_dir says";
    // The file system keeps every part of the perch under the very name the
    // id gave it (Windows would drop a trailing dot, map a device).
    fs::path dir = owlery;
    for (const auto& part : perch.lexically_relative(owlery)) {
      bool listed = false;
      // Compares with the names the directory really lists. Asking whether the path exists would
      // not do, since Windows finds "a" when asked for "a.".
      for (const auto& entry : fs::directory_iterator(dir)) listed = listed || entry.path().filename() == part;
      EXPECT_TRUE(listed) << "no entry named " << part << " in " << dir;
      dir /= part;
    }
  } else {
    // It is not enough that queueing failed: the check must give a reason of its own, so that the
    // refusal does not hang on what the file system happens to reject.
    EXPECT_TRUE(zol::owl_id::unsafe_perch_reason(id).has_value())
        << "refused by the file system, not by the check: " << queued.error().message();
  }
  for (const auto& entry : snapshot(home())) {
    const fs::path& path = entry.first;
    // The first half admits the directories that lead down to the owlery, the second the owlery
    // and what lies in it. Something like "up" beside the owlery is neither and fails.
    EXPECT_TRUE(is_within(owlery, path) || is_within(path, owlery)) << "outside the owlery: " << path;
  }
  std::printf("[ faults   ] owl id \"%s\": %s\n", printable(id).c_str(),
              queued ? "queued inside the owlery" : ("refused: " + queued.error().message()).c_str());
}

// A name per id; a failure then says which one it was.
INSTANTIATE_TEST_SUITE_P(
    Faults, HostileOwlIds,
    ::testing::Values(HostileId{"empty", ""s}, HostileId{"dot", "."s}, HostileId{"dot_dot", ".."s},
                      HostileId{"dots_three", "..."s}, HostileId{"dot_dot_blank", ".. "s},
                      HostileId{"dots_three_blank", "... "s}, HostileId{"blank_dot_dot", " .."s},
                      HostileId{"trailing_dot", "a."s}, HostileId{"trailing_blank", "a "s},
                      HostileId{"dot_dot_up", "../up"s}, HostileId{"backslash_up", "..\\up"s},
                      HostileId{"up_past_a_parent", "a/../../up"s}, HostileId{"absolute", "/abs-up"s},
                      HostileId{"backslash_absolute", "\\abs-up"s}, HostileId{"drive_relative", "C:up"s},
                      HostileId{"drive_path", "C:\\up"s}, HostileId{"verbatim_drive_path", "\\\\?\\C:\\up"s},
                      HostileId{"nul_inside", "x\0y"s}, HostileId{"worker_of_dot_dot_up", "../up-w1"s},
                      HostileId{"worker_of_dot_dot", "..-w1"s}, HostileId{"ostrel_of_dot_dot", "..-ostrel"s},
                      HostileId{"worker_of_dot", ".-w2"s}, HostileId{"worker_of_dots_three", "...-w2"s},
                      HostileId{"ostrel_of_dot_dot_blank", ".. -ostrel"s}, HostileId{"device_nul", "NUL"s},
                      HostileId{"device_con", "CON"s}, HostileId{"device_con_txt", "con.txt"s},
                      HostileId{"device_com1", "COM1"s}, HostileId{"worker_of_device_aux", "AUX-w1"s},
                      HostileId{"ostrel_of_device_nul", "nul-ostrel"s}, HostileId{"not_utf8", "owl\xff"s},
                      HostileId{"device_lpt9_log", "LPT9.log"s}, HostileId{"device_conin", "CONIN$"s},
                      HostileId{"worker_of_trailing_dot", "a.-w1"s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
