#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <zol/lease.hpp>
#include <zol/spool.hpp>

#include "support/raw_sqlite.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zol::spool::Lease;

namespace {

using Ids = std::vector<std::int64_t>;

constexpr std::string_view OWL = "reader";

Ids ids_of(std::span<const zol::Message> messages) {
  Ids ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

class Leases : public zol::test::TempHome {
 protected:
  // Messages 1..count, queued for the owl.
  void queue(int count) {
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(zol::spool::enqueue(OWL, "b", "message " + std::to_string(i)));
  }
  static Lease take() {
    auto lease = Lease::take(OWL, 60s);
    if (!lease) {
      ADD_FAILURE() << lease.error().message();
      return Lease{std::string(OWL)};
    }
    return std::move(*lease);
  }
  // The ids still in the spool, waiting or leased.
  Ids stored() {
    zol::test::sqlite::RawDb db(home() / "owlery" / std::string(OWL) / "spool.db");
    Ids ids;
    for (const auto& row : zol::test::sqlite::render(db.rows("SELECT id FROM messages ORDER BY id"))) {
      ids.push_back(std::stoll(row[0]));
    }
    return ids;
  }
  // The ids the next reader gets: those waiting, not under a lease.
  Ids next_reader_gets() {
    auto again = zol::spool::lease_messages(OWL, 60s);
    EXPECT_TRUE(again) << again.error().message();
    return again ? ids_of(*again) : Ids{};
  }
};

enum class End { Finish, Destroy };

struct Life {
  const char* name;
  bool keep;
  std::size_t shown;
  End end;
  Ids acknowledged;  // gone from the spool
  Ids released;      // waiting again, with their ids
  Ids kept;          // still leased, for the caller
};

void PrintTo(const Life& life, std::ostream* os) { *os << life.name; }

class LeaseLife : public Leases, public testing::WithParamInterface<Life> {};

TEST_P(LeaseLife, EndsWithTheShownAcknowledgedAndTheRestGivenBack) {
  const Life& life = GetParam();
  queue(4);
  std::vector<std::string> leases;
  {
    Lease lease = take();
    ASSERT_EQ(ids_of(lease.messages()), (Ids{1, 2, 3, 4}));
    for (const auto& m : lease.messages()) leases.push_back(m.lease);
    if (life.keep) lease.keep();
    for (std::size_t i = 0; i < life.shown; ++i) {
      EXPECT_EQ(lease.front().id, static_cast<std::int64_t>(i + 1));
      lease.shown();
    }
    EXPECT_EQ(lease.left(), 4 - life.shown);
    if (life.end == End::Finish) {
      const auto done = lease.finish();
      EXPECT_FALSE(done.ack_error);
      EXPECT_FALSE(done.release_error);
      EXPECT_EQ(done.acknowledged, life.acknowledged.size());
      EXPECT_EQ(done.released, life.released.size());
      EXPECT_THAT(done.stale, IsEmpty());
      EXPECT_TRUE(lease.empty());
      // Once: nothing is left to do.
      const auto again = lease.finish();
      EXPECT_EQ(again.acknowledged + again.released, 0u);
    }
  }
  Ids left = life.released;
  left.insert(left.end(), life.kept.begin(), life.kept.end());
  std::ranges::sort(left);
  EXPECT_EQ(stored(), left) << "acknowledged: gone; the others: still there";
  EXPECT_EQ(next_reader_gets(), life.released);
  // A kept lease is still the caller's to finish.
  std::vector<std::string> kept;
  for (const auto id : life.kept) kept.push_back(leases[static_cast<std::size_t>(id - 1)]);
  const auto acked = zol::spool::ack_leases(OWL, kept);
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_THAT(*acked, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Leases, LeaseLife,
    testing::Values(Life{"all_shown", false, 4, End::Finish, {1, 2, 3, 4}, {}, {}},
                    Life{"none_shown", false, 0, End::Finish, {}, {1, 2, 3, 4}, {}},
                    Life{"half_shown_then_destroyed", false, 2, End::Destroy, {1, 2}, {3, 4}, {}},
                    Life{"kept_all_shown", true, 4, End::Finish, {}, {}, {1, 2, 3, 4}},
                    Life{"kept_half_shown_then_destroyed", true, 2, End::Destroy, {}, {3, 4}, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages leased elsewhere (an inbox's next()) come out oldest first, and
// end like the lease's own: the shown acknowledged, the others given back.
TEST_F(Leases, AddedMessagesComeOutByIdAndGoBackWhenNotShown) {
  queue(3);
  auto leased = zol::spool::lease_messages(OWL, 60s);
  ASSERT_TRUE(leased);
  {
    Lease lease{std::string(OWL)};
    for (const std::size_t i : {2, 0}) lease.add((*leased)[i]);
    EXPECT_EQ(lease.front().id, 1);
    lease.shown();
    lease.add((*leased)[1]);
    EXPECT_EQ(ids_of(lease.messages()), (Ids{2, 3}));
  }
  EXPECT_EQ(stored(), (Ids{2, 3}));
  EXPECT_EQ(next_reader_gets(), (Ids{2, 3}));
}

// Acknowledged in groups: a reader that dies shows at most a group again.
TEST_F(Leases, AcknowledgesOnlyAFullGroup) {
  queue(3);
  Lease lease = take();
  lease.shown(2);
  ASSERT_TRUE(lease.acknowledge(3));
  EXPECT_EQ(lease.unacknowledged(), 2u);
  EXPECT_EQ(stored(), (Ids{1, 2, 3}));
  lease.shown();
  const auto acked = lease.acknowledge(3);
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_THAT(*acked, IsEmpty());
  EXPECT_EQ(lease.unacknowledged(), 0u);
  EXPECT_THAT(stored(), IsEmpty());
}

// This reader's lease ran out (here: ended) and another reader leased the
// messages since: they are its, and stay so.
TEST_F(Leases, ALeaseAnotherReaderTookIsReportedAndLeftToIt) {
  queue(2);
  Lease first = take();
  std::vector<std::string> leases;
  for (const auto& m : first.messages()) leases.push_back(m.lease);
  ASSERT_TRUE(zol::spool::release_messages(OWL, std::vector<std::int64_t>{1, 2}));
  Lease second = take();
  ASSERT_EQ(ids_of(second.messages()), (Ids{1, 2}));
  first.shown();
  const auto done = first.finish();
  EXPECT_FALSE(done.ack_error);
  EXPECT_EQ(done.acknowledged, 0u);
  EXPECT_THAT(done.stale, ElementsAre(zol::spool::StaleLease{leases[0], zol::spool::StaleLease::Why::HeldByAnother}));
  EXPECT_EQ(done.released, 1u);
  EXPECT_EQ(stored(), (Ids{1, 2}));
  EXPECT_THAT(next_reader_gets(), IsEmpty()) << "the second reader's leases still stand";
  second.shown(2);
  const auto theirs = second.finish();
  EXPECT_EQ(theirs.acknowledged, 2u);
  EXPECT_THAT(stored(), IsEmpty());
}

// A spool that another program holds busy: what was shown stays, and the
// next try acknowledges it.
TEST_F(Leases, AcknowledgeOnABusySpoolKeepsTheShownForTheNextTry) {
  queue(3);
  Lease lease = take();
  lease.shown(2);
  {
    zol::test::sqlite::RawDb holder(home() / "owlery" / std::string(OWL) / "spool.db");
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    const auto acked = lease.acknowledge();
    ASSERT_FALSE(acked);
    EXPECT_EQ(acked.error().sqlite_code() & 0xff, SQLITE_BUSY);
    EXPECT_EQ(lease.unacknowledged(), 2u);
    ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
  }
  const auto acked = lease.acknowledge();
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(stored(), (Ids{3}));
  EXPECT_EQ(lease.left(), 1u);
}

// A Lease moved onto another finishes the one it replaces; the one it was
// moved from holds nothing.
TEST_F(Leases, MoveHandsTheMessagesOverAndFinishesTheReplaced) {
  queue(2);
  Lease first = take();
  first.shown();
  Lease second{std::string(OWL)};
  ASSERT_TRUE(zol::spool::enqueue(OWL, "b", "message 3"));
  second = take();
  EXPECT_EQ(ids_of(second.messages()), (Ids{3})) << "the second lease takes what waits";
  second = std::move(first);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(stored(), (Ids{1, 2, 3})) << "the replaced lease gave message 3 back, nothing acknowledged yet";
  EXPECT_EQ(second.left(), 1u);
  const auto done = second.finish();
  EXPECT_EQ(done.acknowledged, 1u);
  EXPECT_EQ(done.released, 1u);
  EXPECT_EQ(next_reader_gets(), (Ids{2, 3}));
}

}  // namespace
