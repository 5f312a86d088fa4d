/*
 * Checks the TxnTracker through its public calls: which ids writers get, when a second writer must
 * wait, and which snapshots count as live reads. Registered readers, savepoints, non-durable
 * commits and holds on the newest snapshot meet in one map from transaction id to count. The
 * reclaim bounds come from the lowest entry of that map plus one, and are the first id whose freed
 * pages must stay.
 */
#include "zelk/src/txn_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using Reads = std::map<TransactionId, std::uint64_t>;

StorageResult<TransactionId> committed(TransactionId id) { return id; }

TEST(TxnTracker, WriterIdsStartTwoPastTheLastCommit) {
  auto tracker = std::make_shared<TxnTracker>(10);
  // Ids start at the last commit plus two, 10 + 2 = 12, then rise by one. Without the end_write()
  // between them the second begin_write() would block.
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
  // The flag is set before begin_write() is called, so the pause gives the waiter time to block
  // there. A slow thread cannot fail the check, as the value is then still 0.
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
  // Each commit pins the id before its own: 7, 8 and 9 give 6, 7 and 8. The lowest is 6, so the
  // bound is 7, whatever the larger argument.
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
  // The next id must be set before a savepoint is registered; the death test below shows the
  // reverse order ending the process.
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

// Holds on the newest snapshot count as reads of it until released, also
// after later commits; records of released snapshots serve later commits.
TEST(TxnTracker, SnapshotHoldsBoundTheReclaimAcrossCommits) {
  auto tracker = std::make_shared<TxnTracker>(5);
  auto hold = [&] { return std::make_unique<SnapshotReadGuard>(tracker, tracker->hold_newest_snapshot()); };
  auto a = hold();
  EXPECT_EQ(a->snapshot().id(), 5u);
  tracker->publish_snapshot(6, std::nullopt);
  auto b = hold();
  auto c = hold();
  EXPECT_EQ(b->snapshot().id(), 6u);
  tracker->publish_snapshot(8, std::nullopt);
  tracker->register_non_durable_commit(8);
  // Here a holds 5, b and c hold 6, and the non-durable commit 8 pins 7. The lowest is 5, so both
  // bounds are 6; once a goes, 6 is the lowest and the snapshot bound moves to 7.
  EXPECT_EQ(tracker->live_reads(), (Reads{{5, 1}, {6, 2}, {7, 1}}));
  EXPECT_EQ(tracker->oldest_live_read(9), 6u);
  EXPECT_EQ(tracker->oldest_snapshot_read(9), 6u);
  a.reset();
  EXPECT_EQ(tracker->oldest_snapshot_read(9), 7u);
  b.reset();
  c.reset();
  tracker->clear_pending_non_durable_commits();
  EXPECT_TRUE(tracker->live_reads().empty());
  EXPECT_EQ(tracker->oldest_live_read(9), 9u);
  for (TransactionId id : {9, 10, 11}) tracker->publish_snapshot(id, std::nullopt);
  auto d = hold();
  EXPECT_EQ(d->snapshot().id(), 11u);
  EXPECT_EQ(tracker->live_reads(), (Reads{{11, 1}}));
}

// Readers take the newest snapshot while a writer publishes commits and
// marks, after each, the snapshots its bound lets it free: no reader may
// ever hold a snapshot below that mark.
TEST(TxnTracker, NoHeldSnapshotIsBelowAReclaimBound) {
  auto tracker = std::make_shared<TxnTracker>(1);
  std::atomic<TransactionId> freed_below{0};
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        SnapshotReadGuard guard(tracker, tracker->hold_newest_snapshot());
        // Checking repeatedly while the hold lasts also catches a mark stored after the snapshot
        // was taken.
        for (int spin = 0; spin < 20; ++spin) {
          if (freed_below.load() > guard.snapshot().id()) ++broken;
        }
      }
    });
  }
  // After commit 7 with no holds the bound is 8 and the mark 7, the newest snapshot. A reader
  // holding 5 lowers the bound to 6 and the mark to 5, which is not above its own snapshot.
  for (TransactionId id = 2; id < 100000; ++id) {
    tracker->publish_snapshot(id, std::nullopt);
    // Pages freed by commits below the bound lie only in snapshots below
    // bound - 1.
    freed_below = tracker->oldest_snapshot_read(id + 1) - 1;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
}

// Each statement runs in a child process that must die with a matching message: ending a read
// never registered, ending a write under id 3 while 2 is live, and setting the next savepoint id
// while a savepoint exists.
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
