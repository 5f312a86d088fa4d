#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/gated_storage.h"
#include "zelk/src/testing/power_loss_storage.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::MemoryFile;

// What a power loss now would leave, reopened.
testing::Contents after_power_loss(const std::shared_ptr<MemoryFile>& memory) {
  auto copy = std::make_shared<MemoryFile>();
  {
    std::lock_guard lock(memory->mutex);
    copy->bytes = memory->durable;
  }
  auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(copy));
  if (!core) {
    ADD_FAILURE() << core.error().text();
    return {};
  }
  DatabaseHandle db(std::move(*core));
  return testing::read_all(db);
}

testing::Pairs round_pairs(int round, int count) {
  testing::Pairs pairs;
  for (int k = 0; k < count; ++k) pairs.emplace_back("k" + std::to_string(k * 7 % 500), "r" + std::to_string(round));
  return pairs;
}

// A database on `storage` holding round 0 durably; nothing after a failure.
std::optional<DatabaseHandle> open_at_round_zero(std::shared_ptr<RawStorage> storage) {
  auto core = open_database_storage(std::move(storage));
  if (!core) {
    ADD_FAILURE() << core.error().text();
    return std::nullopt;
  }
  DatabaseHandle db(std::move(*core));
  if (auto written = testing::write_pairs(db, round_pairs(0, 300), CommitDurability::Durable); !written) {
    ADD_FAILURE() << written.error().text();
    return std::nullopt;
  }
  return db;
}

// A durable commit that leaves its sync owed is durable once the sync is
// made, and not before; the commits after it run meanwhile.
TEST(DeferredSync, ACommitIsDurableOnceItsOwedSyncCompletes) {
  auto memory = std::make_shared<MemoryFile>();
  auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(memory));
  ASSERT_TRUE(core) << core.error().text();
  DatabaseHandle db(std::move(*core));
  ASSERT_TRUE(testing::write_pairs(db, round_pairs(0, 300), CommitDurability::Durable));
  const testing::Contents first = testing::read_all(db);
  EXPECT_FALSE(db.owed_sync());

  ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {}, true));
  const testing::Contents second = testing::read_all(db);
  auto owed = db.owed_sync();
  ASSERT_TRUE(owed);
  EXPECT_EQ(after_power_loss(memory), first);

  ASSERT_TRUE(testing::write_pairs(db, {{"later", "x"}}, CommitDurability::NonDurable));
  EXPECT_EQ(testing::read_all(db).count("later"), 1u);
  EXPECT_EQ(after_power_loss(memory), first);

  ASSERT_TRUE(owed->complete());
  EXPECT_FALSE(db.owed_sync());
  EXPECT_EQ(after_power_loss(memory), second);
  EXPECT_TRUE(owed->complete());  // made already: nothing more to do
}

// While an owed sync runs, the next commit applies and commits, and nothing
// reaches the file until that sync is done: a later durable commit waits.
TEST(DeferredSync, TheFileTakesNoWriteWhileAnOwedSyncRuns) {
  auto memory = std::make_shared<MemoryFile>();
  auto storage = std::make_shared<testing::GatedStorage>(memory);
  auto core = open_database_storage(storage);
  ASSERT_TRUE(core) << core.error().text();
  DatabaseHandle db(std::move(*core));
  ASSERT_TRUE(testing::write_pairs(db, round_pairs(0, 300), CommitDurability::Durable));

  ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {}, true));
  const testing::Contents deferred = testing::read_all(db);
  auto owed = db.owed_sync();
  ASSERT_TRUE(owed);
  storage->set_open(false);
  std::thread syncer([&] { EXPECT_TRUE(owed->complete()); });
  storage->wait_for_sync();

  const std::uint64_t writes = storage->writes.load();
  ASSERT_TRUE(testing::write_pairs(db, round_pairs(2, 300), CommitDurability::NonDurable));
  std::atomic<bool> durable_done{false};
  std::thread writer([&] {
    EXPECT_TRUE(testing::write_pairs(db, round_pairs(3, 300), CommitDurability::Durable));
    durable_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(storage->writes.load(), writes);
  EXPECT_FALSE(durable_done.load());
  EXPECT_EQ(after_power_loss(memory).at("k0"), "r0");

  storage->set_open(true);
  syncer.join();
  writer.join();
  EXPECT_TRUE(durable_done.load());
  EXPECT_GT(storage->writes.load(), writes);
  EXPECT_EQ(after_power_loss(memory), testing::read_all(db));
  EXPECT_NE(testing::read_all(db), deferred);
}

// A power loss at any point between commits leaves the last durable commit
// whose sync completed, whatever was committed on top of one still owed.
TEST(DeferredSync, APowerLossAtAnyPointLeavesTheLastSyncedCommit) {
  auto memory = std::make_shared<MemoryFile>();
  auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(memory));
  ASSERT_TRUE(core) << core.error().text();
  DatabaseHandle db(std::move(*core));
  ASSERT_TRUE(testing::write_pairs(db, round_pairs(0, 200), CommitDurability::Durable));
  testing::Contents synced = testing::read_all(db);
  std::optional<testing::Contents> owed_state;  // of the durable commit whose sync is owed
  std::mt19937 random(11);
  for (int round = 1; round < 40; ++round) {
    testing::Pairs pairs;
    for (int i = 0; i < 60; ++i) pairs.emplace_back("k" + std::to_string(random() % 2000), "r" + std::to_string(round));
    const bool durable = random() % 3 == 0;
    ASSERT_TRUE(testing::write_pairs(db, pairs, durable ? CommitDurability::Durable : CommitDurability::NonDurable,
                                     {}, true));
    if (durable) {
      // Its writes to the file made the earlier owed sync first.
      if (owed_state) synced = *owed_state;
      owed_state = testing::read_all(db);
      if (!db.owed_sync()) {
        synced = *owed_state;
        owed_state.reset();
      }
    }
    ASSERT_EQ(db.owed_sync().has_value(), owed_state.has_value()) << "round " << round;
    ASSERT_EQ(after_power_loss(memory), synced) << "round " << round;
    if (owed_state && random() % 2 == 0) {
      ASSERT_TRUE(db.owed_sync()->complete());
      synced = *std::exchange(owed_state, std::nullopt);
      ASSERT_EQ(after_power_loss(memory), synced) << "round " << round << " after its sync";
    }
  }
}

// While a write-out waits for its sync, the next durable commits owe their
// own behind it without waiting and without writing; they go out in order,
// each with its sync, and a write to the file waits for all of them.
TEST(DeferredSync, CommitsOweTheirWriteOutsInOrderBehindOneUnderWay) {
  auto memory = std::make_shared<MemoryFile>();
  auto storage = std::make_shared<testing::GatedStorage>(memory);
  std::optional<DatabaseHandle> opened = open_at_round_zero(storage);
  ASSERT_TRUE(opened);
  DatabaseHandle& db = *opened;
  const testing::Contents first = testing::read_all(db);

  ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {}, true));
  storage->set_open(false);
  std::thread syncer([&] { EXPECT_TRUE(db.owed_sync()->complete()); });
  storage->wait_for_sync();
  const std::uint64_t writes = storage->writes.load();

  std::atomic<bool> owed_done{false};
  std::thread owing([&] {
    EXPECT_TRUE(testing::write_pairs(db, round_pairs(2, 300), CommitDurability::Durable, {}, true));
    EXPECT_TRUE(testing::write_pairs(db, round_pairs(3, 300), CommitDurability::Durable, {}, true));
    owed_done.store(true);
  });
  for (int i = 0; i < 1000 && !owed_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(owed_done.load()) << "a durable commit waited for an earlier one's sync";
  if (!owed_done.load()) storage->set_open(true);  // lets it end
  owing.join();
  const testing::Contents owed_state = testing::read_all(db);
  EXPECT_EQ(owed_state.at("k0"), "r3");
  EXPECT_EQ(storage->writes.load(), writes);

  std::atomic<bool> durable_done{false};
  std::thread durable([&] {
    EXPECT_TRUE(testing::write_pairs(db, round_pairs(4, 300), CommitDurability::Durable));
    durable_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(durable_done.load());
  EXPECT_EQ(storage->writes.load(), writes);
  EXPECT_EQ(after_power_loss(memory), first);

  storage->set_open(true);
  syncer.join();
  durable.join();
  EXPECT_FALSE(db.owed_sync());
  EXPECT_EQ(after_power_loss(memory), testing::read_all(db));
  EXPECT_EQ(testing::read_all(db).at("k0"), "r4");
}

// A failed owed write-out or sync (`op`) is answered to whoever completes
// it, and to every commit after it: the engine refuses writes. Readers keep
// the committed pages from memory; the file keeps the last synced commit.
void expect_failed_completion_answered(testing::StorageOp op) {
  auto memory = std::make_shared<MemoryFile>();
  auto plan = std::make_shared<testing::FaultPlan>();
  std::optional<DatabaseHandle> opened = open_at_round_zero(
      std::make_shared<testing::FaultInjectingStorage>(std::make_unique<testing::MemoryStorage>(memory), plan));
  ASSERT_TRUE(opened);
  DatabaseHandle& db = *opened;
  const testing::Contents first = testing::read_all(db);

  ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {}, true));
  const testing::Contents second = testing::read_all(db);
  auto owed = db.owed_sync();
  ASSERT_TRUE(owed);
  plan->fail_nth(op, 1, true);
  const std::uint64_t syncs = plan->calls(testing::StorageOp::Sync);
  EXPECT_FALSE(owed->complete());
  // A failed write-out makes no sync.
  if (op == testing::StorageOp::Write) {
    EXPECT_EQ(plan->calls(testing::StorageOp::Sync), syncs);
  }
  auto again = db.owed_sync();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->complete());
  EXPECT_FALSE(testing::write_pairs(db, {{"later", "x"}}, CommitDurability::NonDurable));
  EXPECT_EQ(testing::read_all(db), second);
  EXPECT_EQ(after_power_loss(memory), first);
}

TEST(DeferredSync, AFailedOwedSyncIsAnsweredAndKeepsTheLastSyncedCommit) {
  expect_failed_completion_answered(testing::StorageOp::Sync);
}

TEST(DeferredSync, AFailedOwedWriteOutIsAnsweredAndTheEngineRefusesWrites) {
  expect_failed_completion_answered(testing::StorageOp::Write);
}

// The durable commit leaves its page write-out owed along with the sync:
// it writes nothing itself, readers and the next commit find its pages in
// memory, and complete() writes them.
TEST(DeferredSync, TheCommitLeavesItsWriteOutOwedAndItsPagesAreReadFromMemory) {
  auto memory = std::make_shared<MemoryFile>();
  auto storage = std::make_shared<testing::GatedStorage>(memory);
  std::optional<DatabaseHandle> opened = open_at_round_zero(storage);
  ASSERT_TRUE(opened);
  DatabaseHandle& db = *opened;
  const testing::Contents first = testing::read_all(db);

  const std::uint64_t writes = storage->writes.load();
  ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {}, true));
  const testing::Contents second = testing::read_all(db);
  ASSERT_TRUE(db.owed_sync());
  EXPECT_EQ(storage->writes.load(), writes);
  EXPECT_EQ(second.at("k0"), "r1");
  EXPECT_EQ(after_power_loss(memory), first);

  ASSERT_TRUE(testing::write_pairs(db, round_pairs(2, 100), CommitDurability::NonDurable, {"k200"}));
  const testing::Contents third = testing::read_all(db);
  EXPECT_EQ(third.count("k200"), 0u);
  EXPECT_EQ(third.at("k14"), "r2");
  EXPECT_EQ(storage->writes.load(), writes);

  // Readers run while the write-out is made and its sync waits.
  storage->set_open(false);
  std::thread syncer([&] { EXPECT_TRUE(db.owed_sync()->complete()); });
  storage->wait_for_sync();
  EXPECT_GT(storage->writes.load(), writes);
  EXPECT_EQ(testing::read_all(db), third);
  EXPECT_EQ(after_power_loss(memory), first);
  storage->set_open(true);
  syncer.join();
  EXPECT_FALSE(db.owed_sync());
  EXPECT_EQ(after_power_loss(memory), second);
  EXPECT_EQ(testing::read_all(db), third);

  ASSERT_TRUE(testing::write_pairs(db, {}, CommitDurability::Durable));
  EXPECT_EQ(after_power_loss(memory), third);
}

// A kill -9 or a power loss at any write or sync of the owed write-out
// reopens at the last synced commit or at the owed one, never at the
// non-durable commit made beside it, and with sound trees.
TEST(DeferredSync, AnInterruptedWriteOutReopensAtTheSyncedOrTheOwedCommit) {
  std::mt19937_64 rng(5);
  bool completed = false;
  for (std::uint64_t n = 1; !completed && n < 400; ++n) {
    SCOPED_TRACE(::testing::Message() << "power lost at event " << n << " of the write-out");
    auto file = std::make_shared<testing::PowerLossFile>();
    testing::Contents first, second;
    {
      std::optional<DatabaseHandle> opened = open_at_round_zero(std::make_shared<testing::PowerLossStorage>(file));
      ASSERT_TRUE(opened);
      DatabaseHandle& db = *opened;
      first = testing::read_all(db);
      ASSERT_TRUE(testing::write_pairs(db, round_pairs(1, 300), CommitDurability::Durable, {"k7"}, true));
      second = testing::read_all(db);
      ASSERT_TRUE(testing::write_pairs(db, round_pairs(2, 40), CommitDurability::NonDurable));
      file->lose_power_at(n);
      completed = db.owed_sync()->complete().has_value();
      ASSERT_EQ(completed, !file->power_lost());
      if (completed) continue;
    }
    const std::vector<std::uint8_t> killed = file->contents();
    const std::vector<std::uint8_t> lost = file->lose_power(rng);
    for (const auto* image : {&killed, &lost}) {
      auto core = open_database_storage(
          std::make_shared<testing::PowerLossStorage>(std::make_shared<testing::PowerLossFile>(*image)));
      ASSERT_TRUE(core) << core.error().text();
      DatabaseHandle db(std::move(*core));
      const testing::Contents reopened = testing::read_all(db);
      EXPECT_TRUE(reopened == first || reopened == second) << (image == &killed ? "kill -9" : "power loss");
      auto intact = db.verify();
      EXPECT_TRUE(intact && *intact);
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace zelk
