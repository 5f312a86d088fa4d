#pragma once

// The two shared records a write transaction hands to its tree handles: the
// pages its tree changes allocate (PageTracker) and the pages of earlier
// commits they stopped using (FreedPageList).
//
// Lock order: a FreedPageList lock, then a PageTracker lock, then the page
// store's own locks.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/page_tracker_state.h"

namespace zelk {

// Invariant: `state` is only touched while `mutex` is held.
class PageTracker {
 public:
  explicit PageTracker(PageTrackerState state = PageTrackerState::ignore()) : state_(std::move(state)) {}

  struct Locked {
    std::unique_lock<std::mutex> lock;
    PageTrackerState& state;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), state_}; }

  static std::shared_ptr<PageTracker> make(PageTrackerState state = PageTrackerState::ignore()) {
    return std::make_shared<PageTracker>(std::move(state));
  }
  static std::shared_ptr<PageTracker> closed() { return make(PageTrackerState{PageTrackerState::Closed{}}); }

 private:
  std::mutex mutex_;
  PageTrackerState state_;
};

// Pages that a write transaction stopped using while an earlier commit still
// holds them; freed only after the transaction has committed. Invariant:
// `pages` is only touched while `mutex` is held (a tree operation holds it
// for its whole run). The last shared holder's release frees the list.
struct FreedPageList {
  std::mutex mutex;
  std::vector<PageId> pages;

  static std::shared_ptr<FreedPageList> make() { return std::make_shared<FreedPageList>(); }
};

// Marks a write transaction failed, keeping its first failure: a tree change
// that failed part-way may have freed pages that the unchanged tree still
// refers to, and damage met by a read may lie under later changes, so the
// transaction may only be aborted. Its commit returns the first failure.
class TxnFailedFlag {
 public:
  void set(const StorageFailure& failure) {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = failure;
    failed_.store(true);
  }
  bool is_set() const { return failed_.load(); }
  std::optional<StorageFailure> failure() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::optional<StorageFailure> first_;
};

}  // namespace zelk
