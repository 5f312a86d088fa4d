/*
 * Tracks which committed snapshots are still in use, so that a commit can work out which freed
 * pages no one can see any more. Writers take turns under the mutex and a condition variable.
 * Readers either register an id in the maps or count themselves in the newest snapshot record
 * without the lock. A commit publishes its snapshot first and asks for its bounds afterwards; the
 * bounds combine the map entries with the reader counts of the records.
 */
#include "zelk/src/txn_tracker.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zelk {

TxnTracker::TxnTracker(TransactionId last_committed, std::optional<TreeRoot> user_root)
    : transaction_counter_(last_committed + 1) {
  // A first record exists from the start, so newest_ is never null and readers can use it
  // unchecked.
  records_.push_back(std::make_unique<CommittedSnapshot>());
  records_.back()->reset(last_committed, user_root);
  newest_.store(records_.back().get());
}

TransactionId TxnTracker::begin_write() {
  std::unique_lock lock(mutex_);
  // The predicate is tested again after each wakeup, as another writer may have gone live first or
  // the wakeup may be spurious.
  writer_done_.wait(lock, [this] { return !live_write_.has_value(); });
  transaction_counter_ += 1;
  live_write_ = transaction_counter_;
  writer_thread_ = std::this_thread::get_id();
  return transaction_counter_;
}

bool TxnTracker::live_write_is_this_threads() {
  std::lock_guard lock(mutex_);
  // writer_thread_ keeps its value after end_write, so it means something only while live_write_
  // is set.
  return live_write_.has_value() && writer_thread_ == std::this_thread::get_id();
}

void TxnTracker::end_write(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    ZELK_ASSERT(live_write_.has_value());
    if (*live_write_ != id) {
      panic("assertion `left == right` failed\n  left: " + std::to_string(*live_write_) +
            "\n right: " + std::to_string(id));
    }
    live_write_.reset();
  }
  // Waking one is enough, because only one waiting writer can go live.
  writer_done_.notify_one();
}

StorageResult<TransactionId> TxnTracker::register_read(
    const std::function<StorageResult<TransactionId>()>& last_committed) {
  std::lock_guard lock(mutex_);
  // The callback runs with the mutex held, so it must not call a method of this tracker that
  // locks. If it fails, nothing has been registered.
  ASSIGN_OR_RETURN(TransactionId id, last_committed());
  add_read_locked(id);
  return id;
}

void TxnTracker::deregister_read(TransactionId id) {
  std::lock_guard lock(mutex_);
  remove_read_locked(id);
}

TxnTracker::SnapshotHold TxnTracker::hold_newest_snapshot() {
  const std::size_t stripe = CommittedSnapshot::stripe_of_this_thread();
  CommittedSnapshot* snapshot = newest_.load();
  for (;;) {
    // Count first, check second. Say a reader loads A and a commit publishes B before the count:
    // the check sees B, the count in A is undone and the loop tries B.
    snapshot->add_reader(stripe);
    CommittedSnapshot* newest = newest_.load();
    if (newest == snapshot) return SnapshotHold{snapshot, stripe};
    // A commit came between: its bounds may not have counted this reader.
    snapshot->drop_reader(stripe);
    snapshot = newest;
  }
}

void TxnTracker::publish_snapshot(TransactionId id, std::optional<TreeRoot> user_root) {
  std::lock_guard lock(mutex_);
  CommittedSnapshot* next;
  if (unused_.empty()) {
    records_.push_back(std::make_unique<CommittedSnapshot>());
    next = records_.back().get();
  } else {
    next = unused_.back();
    unused_.pop_back();
  }
  // The record must be filled in before the exchange, since readers can take it as soon as newest_
  // points to it.
  next->reset(id, user_root);
  older_.push_back(newest_.exchange(next));
  retire_unheld_locked();
}

void TxnTracker::retire_unheld_locked() {
  // Held records move to the front, in no particular order. Retired ones stay allocated in
  // records_, so a late reader with an old pointer still reaches a live object.
  auto unheld = std::partition(older_.begin(), older_.end(), [](CommittedSnapshot* s) { return s->readers() != 0; });
  for (auto it = unheld; it != older_.end(); ++it) {
    (*it)->forget_data_table();
    unused_.push_back(*it);
  }
  older_.erase(unheld, older_.end());
}

void TxnTracker::forget_unheld_tables() {
  std::lock_guard lock(mutex_);
  retire_unheld_locked();
  CommittedSnapshot* newest = newest_.load();
  // The newest record can lose its cached table but is not retired, because later readers still
  // take it.
  if (newest->readers() == 0) newest->forget_data_table();
}

std::optional<TransactionId> TxnTracker::oldest_read_locked(const std::map<TransactionId, std::uint64_t>& reads) const {
  std::optional<TransactionId> oldest;
  // The map is sorted by id, so its first key is the smallest; older_ is unsorted and has to be
  // scanned in full. With reads at 7 and a held record at 5, the answer is 5.
  if (!reads.empty()) oldest = reads.begin()->first;
  auto consider = [&oldest](const CommittedSnapshot* s) {
    if (s->readers() != 0 && (!oldest || s->id() < *oldest)) oldest = s->id();
  };
  for (const CommittedSnapshot* s : older_) consider(s);
  consider(newest_.load());
  return oldest;
}

void TxnTracker::add_read_locked(TransactionId id, bool snapshot) {
  live_reads_[id] += 1;
  if (snapshot) snapshot_reads_[id] += 1;
}

void TxnTracker::remove_read_locked(TransactionId id, bool snapshot) {
  auto drop = [id](std::map<TransactionId, std::uint64_t>& reads) {
    auto it = reads.find(id);
    ZELK_ASSERT_MSG(it != reads.end(), "live read registered");
    // A count of zero must not stay in the map, or its id would go on holding back the bound.
    if (--it->second == 0) reads.erase(it);
  };
  drop(live_reads_);
  if (snapshot) drop(snapshot_reads_);
}

void TxnTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  // Commit 12 pins snapshot 11, and the false keeps that pin out of snapshot_reads_. Id 0 has no
  // predecessor, and subtracting would wrap around.
  if (id != 0) add_read_locked(id - 1, false);
  pending_non_durable_commits_.push_back(id);
}

void TxnTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(mutex_);
  for (TransactionId id : pending_non_durable_commits_) {
    // Must mirror the registration, with the same id and flag, or the counts would no longer
    // match.
    if (id != 0) remove_read_locked(id - 1, false);
  }
  pending_non_durable_commits_.clear();
}

TransactionId TxnTracker::oldest_live_read(TransactionId committing) {
  std::lock_guard lock(mutex_);
  const auto oldest = oldest_read_locked(live_reads_);
  // With the oldest reader at 7 the bound is 8; with no reader it is the committing id itself.
  return oldest ? *oldest + 1 : committing;
}

TransactionId TxnTracker::oldest_snapshot_read(TransactionId committing) {
  std::lock_guard lock(mutex_);
  const auto oldest = oldest_read_locked(snapshot_reads_);
  return oldest ? *oldest + 1 : committing;
}

TransactionId TxnTracker::oldest_savepoint_txn() {
  std::lock_guard lock(mutex_);
  // The maximum lets a caller take a minimum with other bounds without a special case.
  if (valid_savepoints_.empty()) return std::numeric_limits<TransactionId>::max();
  return valid_savepoints_.begin()->second;
}

bool TxnTracker::has_savepoints() {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

void TxnTracker::set_next_savepoint_id(SavepointId id) {
  std::lock_guard lock(mutex_);
  ZELK_ASSERT_MSG(valid_savepoints_.empty(), "state.valid_savepoints.is_empty()");
  next_savepoint_id_ = id;
}

void TxnTracker::register_savepoint(SavepointId id, TransactionId txn) {
  std::lock_guard lock(mutex_);
  // A savepoint counts as a reader in both maps, so it holds back both bounds.
  add_read_locked(txn);
  valid_savepoints_[id] = txn;
}

void TxnTracker::unregister_savepoint(SavepointId id, TransactionId txn) {
  {
    // The inner scope frees the mutex before deregister_read locks it again; std::mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    valid_savepoints_.erase(id);
  }
  deregister_read(txn);
}

std::map<TransactionId, std::uint64_t> TxnTracker::live_reads() {
  std::lock_guard lock(mutex_);
  // Works on a copy, so that adding the record counts leaves the registered reads unchanged.
  std::map<TransactionId, std::uint64_t> reads = live_reads_;
  auto add = [&reads](const CommittedSnapshot* s) {
    if (const std::uint64_t n = s->readers(); n != 0) reads[s->id()] += n;
  };
  for (const CommittedSnapshot* s : older_) add(s);
  add(newest_.load());
  return reads;
}

std::optional<TransactionId> TxnTracker::live_write() {
  std::lock_guard lock(mutex_);
  return live_write_;
}

SavepointId TxnTracker::next_savepoint_id() {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_;
}

std::map<SavepointId, TransactionId> TxnTracker::valid_savepoints() {
  std::lock_guard lock(mutex_);
  return valid_savepoints_;
}

LiveTxnGuard::~LiveTxnGuard() {
  // A default-constructed guard has neither tracker nor id and ends no registration.
  if (!tracker_ || !id_) return;
  if (is_write_) {
    tracker_->end_write(*id_);
  } else {
    tracker_->deregister_read(*id_);
  }
}

}  // namespace zelk
