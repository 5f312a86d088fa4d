#include "zelk/src/txn_tracker.h"

#include <limits>
#include <string>

namespace zelk {

TxnTracker::TxnTracker(TransactionId last_committed) : transaction_counter_(last_committed + 1) {}

TransactionId TxnTracker::begin_write() {
  std::unique_lock lock(mutex_);
  writer_done_.wait(lock, [this] { return !live_write_.has_value(); });
  transaction_counter_ += 1;
  live_write_ = transaction_counter_;
  return transaction_counter_;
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
  writer_done_.notify_one();
}

StorageResult<TransactionId> TxnTracker::register_read(
    const std::function<StorageResult<TransactionId>()>& last_committed) {
  std::lock_guard lock(mutex_);
  ASSIGN_OR_RETURN(TransactionId id, last_committed());
  add_read_locked(id);
  return id;
}

void TxnTracker::deregister_read(TransactionId id) {
  std::lock_guard lock(mutex_);
  remove_read_locked(id);
}

void TxnTracker::add_read_locked(TransactionId id, bool snapshot) {
  live_reads_[id] += 1;
  if (snapshot) snapshot_reads_[id] += 1;
}

void TxnTracker::remove_read_locked(TransactionId id, bool snapshot) {
  auto drop = [id](std::map<TransactionId, std::uint64_t>& reads) {
    auto it = reads.find(id);
    ZELK_ASSERT_MSG(it != reads.end(), "live read registered");
    if (--it->second == 0) reads.erase(it);
  };
  drop(live_reads_);
  if (snapshot) drop(snapshot_reads_);
}

void TxnTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  if (id != 0) add_read_locked(id - 1, false);
  pending_non_durable_commits_.push_back(id);
}

void TxnTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(mutex_);
  for (TransactionId id : pending_non_durable_commits_) {
    if (id != 0) remove_read_locked(id - 1, false);
  }
  pending_non_durable_commits_.clear();
}

TransactionId TxnTracker::oldest_live_read(TransactionId committing) {
  std::lock_guard lock(mutex_);
  if (live_reads_.empty()) return committing;
  return live_reads_.begin()->first + 1;
}

TransactionId TxnTracker::oldest_snapshot_read(TransactionId committing) {
  std::lock_guard lock(mutex_);
  if (snapshot_reads_.empty()) return committing;
  return snapshot_reads_.begin()->first + 1;
}

TransactionId TxnTracker::oldest_savepoint_txn() {
  std::lock_guard lock(mutex_);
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
  add_read_locked(txn);
  valid_savepoints_[id] = txn;
}

void TxnTracker::unregister_savepoint(SavepointId id, TransactionId txn) {
  {
    std::lock_guard lock(mutex_);
    valid_savepoints_.erase(id);
  }
  deregister_read(txn);
}

std::map<TransactionId, std::uint64_t> TxnTracker::live_reads() {
  std::lock_guard lock(mutex_);
  return live_reads_;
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
  if (!tracker_ || !id_) return;
  if (is_write_) {
    tracker_->end_write(*id_);
  } else {
    tracker_->deregister_read(*id_);
  }
}

}  // namespace zelk
