/*
 * Exercises the agent registry, an SQLite database named .registry in an owlery directory with one
 * row for each agent id. Most tests drive the registry calls and use a separate raw connection to
 * plant rows those calls would not write, or to read back what they stored. Plain SQL needs the
 * table to exist, so many tests first make a lookup or delete for an unknown id, which creates it;
 * others open the raw connection with Open::Create. The last test starts child processes that race
 * to open fresh registries.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zol/registry.hpp>

#include "common/registry_db.hpp"
#include "platform/fs.hpp"
#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using zol::registry::Agent;
using zol::registry::agent_address;
using zol::registry::agent_pid;
using zol::registry::agent_registration;
using zol::registry::delete_agent;
using zol::registry::delete_agent_if;
using zol::registry::list_agents;
using zol::registry::register_agent;
using namespace std::chrono_literals;

namespace {

using zol::test::sqlite::RawDb;

// The owlery directory exists before each test body but holds no .registry yet. Tests of first
// use, and of calls that must create nothing, depend on that starting state.
class Registry : public zol::test::TempHome {
 protected:
  void SetUp() override { fs::create_directories(owlery()); }
  fs::path owlery() const { return home() / "owlery"; }
};

TEST_F(Registry, FirstLookupCreatesTheEmptyAgentsTable) {
  EXPECT_EQ(agent_address("render-owl", owlery()), std::nullopt);
  ASSERT_TRUE(zol::platform::exists(owlery() / ".registry"));
  RawDb raw(owlery() / ".registry");
  // SQLite keeps the CREATE TABLE text as it was written, so this comparison also pins the line
  // breaks and indentation of the statement.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'agents'"),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  EXPECT_EQ(raw.one("SELECT count(*) FROM agents"), "0");
  // WAL mode is recorded in the database file, which is why a separate connection can see that the
  // first lookup set it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

TEST_F(Registry, LookupsReadOnlyTextAddressesAndPidsIn32Bits) {
  // The two SQL members are pasted unquoted into the INSERT, so a case can store blobs, casts and
  // reals. The two optionals are what the lookups must then return.
  struct Case {
    const char* id;
    const char* address_sql;  // SQL value stored
    const char* pid_sql;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  // The pid limits sit around 2^32: 4294967295 still fits, while 4294967296 must give none and not
  // wrap to 0. The INTEGER column leaves '12abc' as text because it is not a number, and 4242.5
  // stays a real. In x'ff3a31' the byte ff can never occur in UTF-8. An empty address is still a
  // value, not none.
  const Case cases[] = {
      {"render-owl", "'127.0.0.1:40123'", "4242", "127.0.0.1:40123", 4242},
      {"zero", "'[::1]:1'", "0", "[::1]:1", 0},
      {"max", "'a'", "4294967295", "a", 4294967295u},
      {"negative", "'a'", "-1", "a", std::nullopt},
      {"too-big", "'a'", "4294967296", "a", std::nullopt},
      {"int64-min", "'a'", "-9223372036854775808", "a", std::nullopt},
      {"real-pid", "'a'", "4242.5", "a", std::nullopt},
      {"text-pid", "'a'", "'12abc'", "a", std::nullopt},
      {"blob-pid", "'a'", "x'01'", "a", std::nullopt},
      {"blob-address", "x'41'", "1", std::nullopt, 1},
      {"not-utf8-address", "CAST(x'ff3a31' AS TEXT)", "1", std::nullopt, 1},
      {"empty-address", "''", "1", "", 1},
  };
  ASSERT_EQ(agent_address("nobody", owlery()), std::nullopt);  // creates the table
  {
    RawDb raw(owlery() / ".registry");
    for (const auto& c : cases) {
      // Ids go between single quotes as they are, so an id in the table must not contain a quote.
      ASSERT_EQ(raw.exec(std::string("INSERT INTO agents VALUES ('") + c.id + "', " + c.address_sql + ", " + c.pid_sql +
                         ", 'now')"),
                SQLITE_OK)
          << raw.last_error();
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(agent_address(c.id, owlery()), c.address);
    EXPECT_EQ(agent_pid(c.id, owlery()), c.pid);
    // One read gives both, by the same rules; no address, no registration.
    const auto both = agent_registration(c.id, owlery());
    // The address decides whether there is a registration at all. The blob-address row shows the
    // difference: agent_pid gives 1 for it, yet agent_registration gives none.
    ASSERT_EQ(both.has_value(), c.address.has_value());
    if (both) {
      EXPECT_EQ(both->address, c.address);
      EXPECT_EQ(both->pid, c.pid);
    }
  }
  // Ids match byte for byte.
  for (const char* other : {"Render-owl", "render-owl ", "render-ow", ""}) {
    // The near misses differ from a stored id by case, by a trailing space and by a missing last
    // letter; the empty id matches no row either.
    SCOPED_TRACE(other);
    EXPECT_EQ(agent_address(other, owlery()), std::nullopt);
    EXPECT_EQ(agent_pid(other, owlery()), std::nullopt);
  }
}

TEST_F(Registry, DeleteRemovesExactlyThatRowAndRepeatsQuietly) {
  ASSERT_TRUE(delete_agent("nobody", owlery()));  // creates the table
  {
    RawDb raw(owlery() / ".registry");
    ASSERT_EQ(raw.exec("INSERT INTO agents VALUES ('render-owl', '127.0.0.1:1', 1, 'x'), "
                       "('Render-owl', '127.0.0.1:2', 2, 'x')"),
              SQLITE_OK)
        << raw.last_error();
  }
  ASSERT_TRUE(delete_agent("render-owl", owlery()));
  EXPECT_EQ(agent_address("render-owl", owlery()), std::nullopt);
  EXPECT_EQ(agent_address("Render-owl", owlery()), "127.0.0.1:2");
  // Success means the row is absent afterwards, not that this call removed one.
  EXPECT_TRUE(delete_agent("render-owl", owlery()));
  EXPECT_EQ(agent_pid("Render-owl", owlery()), 2u);
}

// One set of arguments for delete_agent_if. The deleted flag tells whether the stored row must be
// gone, not what the call returns, since the call succeeds in every case.
struct CheckedDelete {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* owl_id;
  const char* address;
  std::uint32_t pid;
  bool deleted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckedDelete. Without it a failing case would be printed as raw bytes.
void PrintTo(const CheckedDelete& c, std::ostream* os) { *os << c.name; }

class DeleteIf : public Registry, public ::testing::WithParamInterface<CheckedDelete> {};

// The row stored is ('render-owl', '127.0.0.1:40123', 4242); the delete
// names what the caller last read.
TEST_P(DeleteIf, RemovesTheRowOnlyWhileItHoldsWhatWasRead) {
  const auto& c = GetParam();
  ASSERT_EQ(agent_address("nobody", owlery()), std::nullopt);  // creates the table
  {
    RawDb raw(owlery() / ".registry");
    ASSERT_EQ(raw.exec("INSERT INTO agents VALUES ('render-owl', '127.0.0.1:40123', 4242, 'x'), "
                       "('other-owl', '127.0.0.1:40123', 4242, 'x')"),
              SQLITE_OK)
        << raw.last_error();
  }
  // A mismatch is no error: the call succeeds and the row simply stays.
  ASSERT_TRUE(delete_agent_if(c.owl_id, c.address, c.pid, owlery()));
  RawDb raw(owlery() / ".registry");
  EXPECT_EQ(raw.one("SELECT count(*) FROM agents WHERE id = 'render-owl'"), c.deleted ? "0" : "1");
  // This row has the same address and pid as the target, so a delete that left the id out of its
  // condition would remove it too.
  EXPECT_EQ(raw.one("SELECT address || ' ' || pid FROM agents WHERE id = 'other-owl'"), "127.0.0.1:40123 4242");
}

// The first case matches the stored row in full. The others change the address, the pid, both, or
// the case of the id, and each of these must be enough to keep the row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteIf,
    ::testing::Values(CheckedDelete{"same_address_and_pid", "render-owl", "127.0.0.1:40123", 4242, true},
                      CheckedDelete{"registered_at_another_address", "render-owl", "127.0.0.1:40124", 4242, false},
                      CheckedDelete{"registered_by_another_process", "render-owl", "127.0.0.1:40123", 4243, false},
                      CheckedDelete{"both_changed", "render-owl", "[::1]:40123", 1, false},
                      CheckedDelete{"id_differs_in_case", "Render-owl", "127.0.0.1:40123", 4242, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What an inbox that opens at an address does to the registrations there:
// every owl's row at exactly that text goes, whatever its pid; a row at
// another port, or another form of the address, stays. Which port an inbox
// gets is the OS's choice, so the open itself cannot be steered onto a
// stale row: the call it makes is shown here.
TEST_F(Registry, DeleteAtAnAddressRemovesEveryOwlThereAndNoOther) {
  ASSERT_EQ(agent_address("nobody", owlery()), std::nullopt);  // creates the table
  {
    RawDb raw(owlery() / ".registry");
    // The two stale rows differ in pid, which must not matter. The address of longer-port begins
    // with the whole target text, so a prefix match would wrongly remove it.
    ASSERT_EQ(raw.exec("INSERT INTO agents VALUES ('stale-a', '127.0.0.1:40123', 4242, 'x'), "
                       "('stale-b', '127.0.0.1:40123', 1, 'x'), ('next-port', '127.0.0.1:40124', 4242, 'x'), "
                       "('longer-port', '127.0.0.1:401234', 4242, 'x'), ('v6', '[::1]:40123', 4242, 'x')"),
              SQLITE_OK)
        << raw.last_error();
  }
  ASSERT_TRUE(zol::registry::delete_agents_at("127.0.0.1:40123", owlery()));
  const auto agents = list_agents(owlery());
  ASSERT_TRUE(agents) << agents.error().message();
  std::vector<std::string> left;
  for (const Agent& a : *agents) left.push_back(a.id);
  // The comparison relies on list_agents returning rows in id order.
  EXPECT_EQ(left, (std::vector<std::string>{"longer-port", "next-port", "v6"}));
  EXPECT_TRUE(zol::registry::delete_agents_at("127.0.0.1:40123", owlery())) << "a second time finds none";
}

TEST_F(Registry, ExistingTableIsUsedWithTheColumnsItHas) {
  fs::remove_all(owlery());
  fs::create_directories(owlery());
  {
    RawDb db(owlery() / ".registry", zol::test::sqlite::Open::Create);
    // This table has neither a pid nor a started column, so a query that names them without
    // checking would fail.
    ASSERT_EQ(db.exec("CREATE TABLE agents (id TEXT, address TEXT); INSERT INTO agents VALUES ('o', '127.0.0.1:9')"),
              SQLITE_OK);
  }
  EXPECT_EQ(agent_address("o", owlery()), "127.0.0.1:9");
  // A missing column reads like an unusable value: the pid is none while the address is still
  // found.
  EXPECT_EQ(agent_pid("o", owlery()), std::nullopt);
  const auto both = agent_registration("o", owlery());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->address, "127.0.0.1:9");
  EXPECT_EQ(both->pid, std::nullopt);
}

TEST_F(Registry, MissingOwleryGivesNoneAndErrorAndCreatesNothing) {
  const fs::path missing = home() / "elsewhere" / "owlery";
  EXPECT_EQ(agent_address("render-owl", missing), std::nullopt);
  EXPECT_EQ(agent_pid("render-owl", missing), std::nullopt);
  const auto deleted = delete_agent("render-owl", missing);
  ASSERT_FALSE(deleted);
  // SQLite may return an extended code with the primary code in its low byte. For example 526 &
  // 0xff is 14, which is SQLITE_CANTOPEN.
  EXPECT_EQ(deleted.error().sqlite_code() & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(delete_agent_if("render-owl", "127.0.0.1:1", 1, missing));
  EXPECT_EQ(agent_registration("render-owl", missing), std::nullopt);
  // Checking the parent shows that not even the first missing directory on the path was made.
  EXPECT_FALSE(zol::platform::exists(home() / "elsewhere"));
  EXPECT_FALSE(zol::registry::open_registry(missing));
}

TEST_F(Registry, RegisterWritesOneRowAndReplacesTheEarlierOne) {
  // UTC time to the second, such as 2024-01-31T08:05:09Z.
  const auto started_form = std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  RawDb raw(owlery() / ".registry", zol::test::sqlite::Open::Create);
  const auto rows = [&raw] {
    // typeof shows how the pid is really stored, which its rendered text alone would not tell.
    return zol::test::sqlite::render(raw.rows("SELECT id, address, pid, typeof(pid), started FROM agents"));
  };
  ASSERT_TRUE(register_agent("render-owl", "127.0.0.1:40123", 4242, owlery()));
  auto first = rows();
  ASSERT_EQ(first.size(), 1u);
  // The start time cannot be predicted, so that field is compared with itself here and only its
  // form is checked on the next line.
  EXPECT_EQ(first[0], (std::vector<std::string>{"render-owl", "127.0.0.1:40123", "4242", "integer", first[0][4]}));
  EXPECT_TRUE(std::regex_match(first[0][4], started_form)) << first[0][4];

  // Same id with a new address and the largest pid. Still finding one row afterwards shows that
  // the earlier one was replaced, not added to.
  ASSERT_TRUE(register_agent("render-owl", "[::1]:5", 4294967295u, owlery()));
  auto second = rows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], (std::vector<std::string>{"render-owl", "[::1]:5", "4294967295", "integer", second[0][4]}));
  EXPECT_TRUE(std::regex_match(second[0][4], started_form)) << second[0][4];
}

TEST_F(Registry, RegisterRefusesIdsWithoutAPerchAndTouchesNothing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NUL, so "a\0b"sv is three characters long. Taken as a C
  // string it would end after "a" and the case would test a different id.
  for (const std::string_view id : {""sv, ".."sv, "a/b"sv, "a\0b"sv, "owl\xff"sv, "../x-w1"sv}) {
    SCOPED_TRACE(std::string(id));
    const auto r = register_agent(id, "127.0.0.1:1", 1, owlery());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::invalid_argument);
  }
  // The id must be refused before the registry is opened, or the file would exist by now.
  EXPECT_FALSE(zol::platform::exists(owlery() / ".registry"));
}

// An owl that restarted registered again; the cleanup of its old process
// (or of its old address) must not take the new row away.
TEST_F(Registry, CheckedDeleteKeepsANewerRegistrationAndRemovesItsOwn) {
  ASSERT_TRUE(register_agent("render-owl", "127.0.0.1:40123", 4242, owlery()));
  ASSERT_TRUE(register_agent("render-owl", "127.0.0.1:40124", 4243, owlery()));
  // The pairs are the old registration in full, the new address with the old pid, and the old
  // address with the new pid. A delete that compared only one of the two values would remove the
  // current row in one of these rounds.
  for (const auto& [address, pid] :
       {std::pair{"127.0.0.1:40123", 4242u}, {"127.0.0.1:40124", 4242u}, {"127.0.0.1:40123", 4243u}}) {
    SCOPED_TRACE(std::string(address) + " " + std::to_string(pid));
    ASSERT_TRUE(delete_agent_if("render-owl", address, pid, owlery()));
    const auto now = agent_registration("render-owl", owlery());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->address, "127.0.0.1:40124");
    EXPECT_EQ(now->pid, 4243u);
  }
  // Only now do both values match what is stored, so the row goes.
  ASSERT_TRUE(delete_agent_if("render-owl", "127.0.0.1:40124", 4243, owlery()));
  EXPECT_EQ(agent_registration("render-owl", owlery()), std::nullopt);
}

// Another program that opens the registry for a moment without sharing it
// for writing must not make a lookup answer none or a delete fail.
TEST_F(Registry, HeldRegistryIsWaitedFor) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no share modes: no program can hold a file against writing";
#endif
  ASSERT_TRUE(delete_agent("nobody", owlery()));  // creates the table
  {
    RawDb raw(owlery() / ".registry");
    ASSERT_EQ(raw.exec("INSERT INTO agents VALUES ('a', '127.0.0.1:1', 1, 'x'), ('b', '127.0.0.1:2', 2, 'x'), "
                       "('c', '127.0.0.1:3', 3, 'x'), ('d', '127.0.0.1:4', 4, 'x')"),
              SQLITE_OK)
        << raw.last_error();
  }
  const fs::path o = owlery();
  // The order matters because the operations share four rows. The list needs all four, and the
  // lookup of a must come before its delete. A failed list or registration falls back to an empty
  // value, which makes the comparison false.
  const std::pair<const char*, std::function<bool()>> operations[] = {
      {"list", [&o] { return list_agents(o).value_or(std::vector<Agent>{}).size() == 4u; }},
      {"lookup", [&o] { return agent_address("a", o) == "127.0.0.1:1"; }},
      {"registration", [&o] { return agent_registration("d", o).value_or(zol::registry::Registration{}).pid == 4u; }},
      {"delete", [&o] { return delete_agent("a", o).has_value(); }},
      {"checked delete", [&o] { return delete_agent_if("c", "127.0.0.1:3", 3, o).has_value(); }},
      {"register", [&o] { return register_agent("e", "127.0.0.1:5", 5, o).has_value(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    zol::test::FileHold hold(owlery() / ".registry");
    ASSERT_TRUE(hold.held());
    // The hold is let go from a second thread after one second, while this thread is already
    // inside the operation and has to wait.
    std::thread release([&hold] {
      std::this_thread::sleep_for(1s);
      hold.release();
    });
    // EXPECT, not ASSERT: returning early here would destroy a thread that is still joinable,
    // which ends the program.
    EXPECT_TRUE(operation());
    release.join();
  }
  RawDb raw(owlery() / ".registry");
  // Of a to d, the two deletes took a and c, and the register call added e.
  EXPECT_EQ(zol::test::sqlite::render(raw.rows("SELECT id FROM agents ORDER BY id")),
            (std::vector<std::vector<std::string>>{{"b"}, {"d"}, {"e"}}));
}

TEST_F(Registry, ListGivesEveryRowByIdWithPidsUnderTheLookupRules) {
  ASSERT_TRUE(register_agent("b-owl", "127.0.0.1:2", 2, owlery()));
  {
    RawDb raw(owlery() / ".registry");
    // Planted rows cover what register_agent would not store: a negative pid, one that is too
    // large, an address that is not UTF-8 and one that is a blob. The number 7 becomes the text
    // '7' because the started column has type TEXT.
    ASSERT_EQ(raw.exec("INSERT INTO agents VALUES ('a-owl', '[::1]:1', -1, 'then'), "
                       "('B-owl', CAST(x'ff3a31' AS TEXT), 4294967295, 't'), ('c', x'41', 4294967296, 7)"),
              SQLITE_OK)
        << raw.last_error();
  }
  const auto agents = list_agents(owlery());
  ASSERT_TRUE(agents) << agents.error().message();
  ASSERT_EQ(agents->size(), 4u);
  // Byte order: upper case first.
  EXPECT_EQ((*agents)[0], (Agent{"B-owl", "\xff:1", 4294967295u, "t"}));
  // An unusable pid turns into none, but the row is still listed.
  EXPECT_EQ((*agents)[1], (Agent{"a-owl", "[::1]:1", std::nullopt, "then"}));
  EXPECT_EQ((*agents)[2], (Agent{"b-owl", "127.0.0.1:2", 2u, (*agents)[2].started}));
  EXPECT_TRUE(std::regex_match((*agents)[2].started, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
  // Unlike the single lookup, the list does not drop a row for its address: the blob x'41' comes
  // out as "A", and the ff byte in the first row is kept as well.
  EXPECT_EQ((*agents)[3], (Agent{"c", "A", std::nullopt, "7"}));
}

TEST_F(Registry, ListOfARegistryThatIsNotThereIsEmptyAndCreatesNothing) {
  const fs::path missing = home() / "elsewhere" / "owlery";
  // The first path is an owlery without a registry file, the second a directory that does not
  // exist. Neither is an error for a list.
  for (const fs::path& o : {owlery(), missing}) {
    SCOPED_TRACE(zol::platform::path_to_utf8(o));
    const auto agents = list_agents(o);
    ASSERT_TRUE(agents) << agents.error().message();
    EXPECT_TRUE(agents->empty());
  }
  // Listing differs here from agent_address, which creates the file and table on first use.
  EXPECT_TRUE(fs::is_empty(owlery()));
  EXPECT_FALSE(zol::platform::exists(home() / "elsewhere"));
  // A registry without the table, or with a table made elsewhere, is read
  // as it stands and left so.
  {
    RawDb raw(owlery() / ".registry", zol::test::sqlite::Open::Create);
    ASSERT_EQ(raw.exec("CREATE TABLE other (x)"), SQLITE_OK);
  }
  ASSERT_TRUE(list_agents(owlery()));
  EXPECT_TRUE(list_agents(owlery())->empty());
  {
    RawDb raw(owlery() / ".registry");
    ASSERT_EQ(raw.exec("CREATE TABLE agents (id TEXT, address TEXT); INSERT INTO agents VALUES ('o', '127.0.0.1:9')"),
              SQLITE_OK);
  }
  const auto agents = list_agents(owlery());
  ASSERT_TRUE(agents) << agents.error().message();
  // Missing columns are filled in: no pid gives none and no started gives an empty string.
  EXPECT_EQ(*agents, (std::vector<Agent>{{"o", "127.0.0.1:9", std::nullopt, ""}}));
  RawDb raw(owlery() / ".registry");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'other'"), "1");
}

TEST_F(Registry, ListOfSomethingThatIsNotARegistryFails) {
  zol::test::write_bytes(owlery() / ".registry", "not a database, just some text that is long enough to be looked at");
  const auto agents = list_agents(owlery());
  // A file that is present but unreadable as a database must be reported, not passed off as an
  // empty list like a missing one.
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().sqlite_code() & 0xff, SQLITE_NOTADB);
}

// A directory where the registry belongs: every operation says what it was
// doing (a change, which the file alone does not tell), which file, what
// SQLite could not do, and (where the OS told SQLite) why.
TEST_F(Registry, RegistryThatIsADirectoryNamesTheFileAndTheCause) {
  const fs::path file = owlery() / ".registry";
  fs::create_directories(file);
  // The part common to all the messages. An operation that changes something puts its own words in
  // front, as in "unregister owl: open ...", while the list adds nothing.
  const std::string expected = "open " + zol::platform::path_to_utf8(file) + ": unable to open database file";
  const auto listed = list_agents(owlery());
  ASSERT_FALSE(listed);
  // A list result has another value type, so its error is wrapped again to fit the same table as
  // the others.
  const std::pair<std::string, std::expected<void, zol::Error>> operations[] = {
      {"register owl at 127.0.0.1:1: ", register_agent("owl", "127.0.0.1:1", 1, owlery())},
      {"unregister owl: ", delete_agent("owl", owlery())},
      {"unregister owl: ", delete_agent_if("owl", "127.0.0.1:1", 1, owlery())},
      {"", std::unexpected(listed.error())},
  };
  for (const auto& [doing, failed] : operations) {
    SCOPED_TRACE(doing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlite_code() & 0xff, SQLITE_CANTOPEN);
    // Only the beginning is compared, because the reason given by the OS may follow it.
    EXPECT_EQ(failed.error().message().substr(0, doing.size() + expected.size()), doing + expected)
        << failed.error().message();
    // Zero means no OS error was recorded, so there is no cause to look for in the message.
    if (failed.error().system_errno() != 0) {
      EXPECT_NE(failed.error().message().find(failed.error().code().message()), std::string::npos)
          << failed.error().message();
    }
  }
}

// Each round all children meet, then each deletes from a registry nobody
// has opened.
ZOL_TEST_CHILD(registry_rounds) {
  // The parent test passes home() / "sync", so the parent of that path is the home where the
  // numbered owleries lie.
  const fs::path home = zol::platform::path_from_utf8(args[0]).parent_path();
  return zol::test::take_part_in_rounds(args, [&home](int r, const std::string& index) -> std::optional<std::string> {
    // No such id was ever registered. What is tested is the opening: every child may find no file
    // and no table, and all must get through creating them at once.
    const auto res = delete_agent("owl-" + index, home / ("owlery-" + std::to_string(r)));
    if (res) return std::nullopt;
    return res.error().message();
  });
}

TEST_F(Registry, SixteenProcessesOpeningAFreshRegistryTogetherAllSucceed) {
  constexpr int kChildren = 16;
  constexpr int kRounds = 30;
  // The owleries must exist beforehand, since a delete in a missing one fails. With 16 children
  // and 30 rounds this makes 480 deletes.
  for (int r = 0; r < kRounds; ++r) fs::create_directories(home() / ("owlery-" + std::to_string(r)));
  const auto codes = zol::test::run_rounds("registry_rounds", home() / "sync", kChildren, kRounds);
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << "failed deletes of child " << i;
  // The registry of the first round stands for the others: the race must leave a sound file that
  // is in WAL mode.
  RawDb raw(home() / "owlery-0" / ".registry");
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

}  // namespace
