#include "zelk/src/txn_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelk {
namespace {

using Reads = std::map<TransactionId, std::uint64_t>;

StorageResult<TransactionId> committed(TransactionId id) { return id; }

TEST(TxnTracker, WriterIdsStartTwoPastTheLastCommit) {
  auto tracker = std::make_shared<TxnTracker>(10);
  EXPECT_EQ(tracker->begin_write(), 12u);
  tracker->end_write(12);
  EXPECT_EQ(tracker->begin_write(), 13u);
  tracker->end_write(13);
}

TEST(TxnTracker, SecondWriterWaitsForTheGuardOfTheFirst) {
  auto tracker = std::make_shared<TxnTracker>(0);
  auto guard = std::make_shared<LiveTxnGuard>(tracker->begin_write(), tracker, true);
  std::atomic<bool> started{false};
  std::atomic<TransactionId> second{0};
  std::thread waiter([&] {
    started = true;
    TransactionId id = tracker->begin_write();
    second = id;
    tracker->end_write(id);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.load(), 0u);
  auto handle = guard;  // a handle made from the transaction keeps it live
  guard.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second.load(), 0u);
  handle.reset();
  waiter.join();
  EXPECT_EQ(second.load(), 3u);
  EXPECT_FALSE(tracker->live_write());
}

TEST(TxnTracker, ReadersOfOneSnapshotShareAnEntry) {
  auto tracker = std::make_shared<TxnTracker>(4);
  auto a = std::make_shared<LiveTxnGuard>(*tracker->register_read([] { return committed(4); }), tracker, false);
  auto b = std::make_shared<LiveTxnGuard>(*tracker->register_read([] { return committed(4); }), tracker, false);
  EXPECT_EQ(tracker->live_reads(), (Reads{{4, 2}}));
  a.reset();
  EXPECT_EQ(tracker->live_reads(), (Reads{{4, 1}}));
  b.reset();
  EXPECT_TRUE(tracker->live_reads().empty());
}

TEST(TxnTracker, FailedSnapshotReadRegistersNothing) {
  auto tracker = std::make_shared<TxnTracker>(4);
  auto r = tracker->register_read([]() -> StorageResult<TransactionId> {
    return std::unexpected(StorageFailure::previous_io());
  });
  EXPECT_FALSE(r);
  EXPECT_TRUE(tracker->live_reads().empty());
}

TEST(TxnTracker, NonDurableCommitsPinTheSnapshotBeforeThem) {
  TxnTracker tracker(6);
  for (TransactionId id : {7, 8, 9}) tracker.register_non_durable_commit(id);
  EXPECT_EQ(tracker.live_reads(), (Reads{{6, 1}, {7, 1}, {8, 1}}));
  EXPECT_EQ(tracker.oldest_live_read(10), 7u);
  tracker.clear_pending_non_durable_commits();
  EXPECT_TRUE(tracker.live_reads().empty());
  tracker.register_non_durable_commit(0);  // id 0 pins nothing
  EXPECT_TRUE(tracker.live_reads().empty());
  tracker.clear_pending_non_durable_commits();
}

TEST(TxnTracker, ReclaimBound) {
  TxnTracker tracker(0);
  EXPECT_EQ(tracker.oldest_live_read(11), 11u);
  (void)tracker.register_read([] { return committed(9); });
  (void)tracker.register_read([] { return committed(5); });
  EXPECT_EQ(tracker.oldest_live_read(11), 6u);
}

TEST(TxnTracker, SavepointsHoldAReadOfTheirTransaction) {
  TxnTracker tracker(20);
  EXPECT_EQ(tracker.oldest_savepoint_txn(), 18446744073709551615u);
  EXPECT_FALSE(tracker.has_savepoints());
  tracker.set_next_savepoint_id(3);
  tracker.register_savepoint(1, 12);
  tracker.register_savepoint(2, 15);
  EXPECT_TRUE(tracker.has_savepoints());
  EXPECT_EQ(tracker.next_savepoint_id(), 3u);
  EXPECT_EQ(tracker.oldest_savepoint_txn(), 12u);
  EXPECT_EQ(tracker.oldest_live_read(21), 13u);
  tracker.unregister_savepoint(1, 12);
  EXPECT_EQ(tracker.live_reads(), (Reads{{15, 1}}));
  EXPECT_EQ(tracker.oldest_savepoint_txn(), 15u);
}

TEST(TxnTrackerDeathTest, BrokenRegistrationsEndTheProcess) {
  EXPECT_DEATH(TxnTracker(0).deregister_read(3), "live read");
  EXPECT_DEATH(
      {
        TxnTracker t(0);
        t.end_write(t.begin_write() + 1);
      },
      "left == right");
  EXPECT_DEATH(
      {
        TxnTracker t(0);
        t.register_savepoint(0, 1);
        t.set_next_savepoint_id(1);
      },
      "state.valid_savepoints.is_empty");
}

}  // namespace
}  // namespace zelk
