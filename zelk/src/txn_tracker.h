#pragma once

// The record of the live transactions of one open database: the one live
// writer, the readers of each committed snapshot, the non-durable commits that
// still pin older snapshots, and the persistent savepoints that are valid.
// Read transactions take the newest snapshot without a lock; the writer's
// bounds count them with the rest.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zelk/src/committed_snapshot.h"
#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"

namespace zelk {

using SavepointId = std::uint64_t;

// Invariant: an entry of live_reads exists only while its count is >= 1; at
// most one write transaction is live. One mutex guards all state but the
// newest snapshot's pointer and the reader counts of the snapshot records;
// writers wait on the condition variable beside it. A record is published
// as the newest before any bound of the commit that made it is taken, and a
// reader counts itself in a record before it checks that the record is still
// the newest (both sequentially consistent): a reader that passes the check
// is seen by every bound taken after a later commit.
class TxnTracker {
 public:
  // `last_committed` is the database's last committed transaction id and
  // `user_root` its user catalog; the first begin_write hands out
  // last_committed + 2.
  explicit TxnTracker(TransactionId last_committed, std::optional<TreeRoot> user_root = std::nullopt);
  TxnTracker(const TxnTracker&) = delete;
  TxnTracker& operator=(const TxnTracker&) = delete;

  // Blocks while another write transaction is live, then registers and
  // returns the next id (ids of aborted writers are never reused).
  TransactionId begin_write();
  // Whether the live write transaction was begun on the calling thread,
  // which would wait for ever on a begin_write of its own.
  bool live_write_is_this_threads();
  // Clears the live writer, which must be `id`, and wakes one waiting writer.
  void end_write(TransactionId id);
  // Registers one reader of the snapshot that `last_committed` answers, read
  // under the tracker lock so that no commit can slip in between.
  StorageResult<TransactionId> register_read(const std::function<StorageResult<TransactionId>()>& last_committed);
  void deregister_read(TransactionId id);

  // A read transaction's hold on the newest committed snapshot.
  struct SnapshotHold {
    CommittedSnapshot* snapshot;
    std::size_t stripe;
  };
  // Counts one reader in the newest snapshot; lock-free.
  SnapshotHold hold_newest_snapshot();
  // Makes the commit `id` with user catalog `user_root` the snapshot that
  // later readers take; called once the commit is in the store and before
  // the commit takes its bounds.
  void publish_snapshot(TransactionId id, std::optional<TreeRoot> user_root);
  // Lets the snapshots no reader holds drop their cached tables (and their
  // hold on the page store), for the close.
  void forget_unheld_tables();

  // A non-durable commit pins the snapshot just before it until the next
  // durable commit has reached the file.
  void register_non_durable_commit(TransactionId id);
  void clear_pending_non_durable_commits();

  // Rows of freed pages below this bound are visible to no snapshot.
  TransactionId oldest_live_read(TransactionId committing);
  // The same bound over the readers and savepoints alone, without the pins of
  // non-durable commits: pages that no durable commit refers to need only
  // wait for these.
  TransactionId oldest_snapshot_read(TransactionId committing);
  // The transaction captured by the oldest savepoint; max u64 without one.
  TransactionId oldest_savepoint_txn();
  bool has_savepoints();

  void set_next_savepoint_id(SavepointId id);
  void register_savepoint(SavepointId id, TransactionId txn);
  void unregister_savepoint(SavepointId id, TransactionId txn);

  // Inspection.
  std::map<TransactionId, std::uint64_t> live_reads();
  std::optional<TransactionId> live_write();
  SavepointId next_savepoint_id();
  std::map<SavepointId, TransactionId> valid_savepoints();

 private:
  void add_read_locked(TransactionId id, bool snapshot = true);
  void remove_read_locked(TransactionId id, bool snapshot = true);
  // The oldest snapshot that `reads` or a held snapshot record reaches.
  std::optional<TransactionId> oldest_read_locked(const std::map<TransactionId, std::uint64_t>& reads) const;
  // Puts the records of older snapshots that no reader holds back for reuse.
  void retire_unheld_locked();

  std::mutex mutex_;
  std::condition_variable writer_done_;
  std::optional<TransactionId> live_write_;
  std::thread::id writer_thread_;
  TransactionId transaction_counter_;
  std::vector<TransactionId> pending_non_durable_commits_;
  SavepointId next_savepoint_id_ = 0;
  std::map<TransactionId, std::uint64_t> live_reads_;
  std::map<TransactionId, std::uint64_t> snapshot_reads_;  // live_reads_ less the pins
  std::map<SavepointId, TransactionId> valid_savepoints_;

  // Every record ever made, kept for the tracker's life (see
  // CommittedSnapshot); `older_` were the newest once and may still be held,
  // `unused_` wait for reuse.
  std::vector<std::unique_ptr<CommittedSnapshot>> records_;
  std::vector<CommittedSnapshot*> older_;
  std::vector<CommittedSnapshot*> unused_;
  std::atomic<CommittedSnapshot*> newest_;
};

// The registration of one live transaction, shared by every handle made from
// it; the registration ends when the last reference is dropped. A guard
// without a tracker deregisters nothing.
class LiveTxnGuard {
 public:
  LiveTxnGuard() = default;
  LiveTxnGuard(TransactionId id, std::shared_ptr<TxnTracker> tracker, bool is_write)
      : id_(id), tracker_(std::move(tracker)), is_write_(is_write) {}
  ~LiveTxnGuard();
  LiveTxnGuard(const LiveTxnGuard&) = delete;
  LiveTxnGuard& operator=(const LiveTxnGuard&) = delete;

  std::optional<TransactionId> id() const { return id_; }
  bool is_write() const { return is_write_; }

 private:
  std::optional<TransactionId> id_;
  std::shared_ptr<TxnTracker> tracker_;
  bool is_write_ = false;
};

using SharedTxnGuard = std::shared_ptr<LiveTxnGuard>;

// A read transaction's hold on its snapshot, shared by every handle made
// from it; the hold ends when the last reference is dropped.
class SnapshotReadGuard {
 public:
  SnapshotReadGuard(std::shared_ptr<TxnTracker> tracker, TxnTracker::SnapshotHold hold)
      : tracker_(std::move(tracker)), hold_(hold) {}
  ~SnapshotReadGuard() { hold_.snapshot->drop_reader(hold_.stripe); }
  SnapshotReadGuard(const SnapshotReadGuard&) = delete;
  SnapshotReadGuard& operator=(const SnapshotReadGuard&) = delete;

  CommittedSnapshot& snapshot() const { return *hold_.snapshot; }

 private:
  std::shared_ptr<TxnTracker> tracker_;  // owns the record
  TxnTracker::SnapshotHold hold_;
};

}  // namespace zelk
