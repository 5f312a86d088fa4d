#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lorpex {

// The visited set of one layer walk, over dense item ordinals. Clearing is O(1): a list holds the
// mark of its current walk, and only on wrap-around are the marks wiped.
class VisitedList {
 public:
  explicit VisitedList(std::size_t size) : marks_(size, 0) {}

  void reset() {
    if (++current_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      current_ = 1;
    }
  }
  // True when `ordinal` was not yet visited in this walk; marks it visited.
  bool visit(std::uint32_t ordinal) {
    if (marks_[ordinal] == current_) return false;
    marks_[ordinal] = current_;
    return true;
  }

 private:
  std::vector<std::uint16_t> marks_;
  std::uint16_t current_ = 0;
};

// Hands out cleared visited lists to concurrent walks and takes them back, so a walk allocates
// nothing once every thread has had its list.
class VisitedListPool {
 public:
  explicit VisitedListPool(std::size_t size) : size_(size) {}

  class Lease {
   public:
    Lease(VisitedListPool& pool, std::unique_ptr<VisitedList> list)
        : pool_(&pool), list_(std::move(list)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (list_) pool_->give_back(std::move(list_));
    }
    VisitedList& operator*() const { return *list_; }
    VisitedList* operator->() const { return list_.get(); }

   private:
    VisitedListPool* pool_;
    std::unique_ptr<VisitedList> list_;
  };

  Lease acquire() {
    std::unique_ptr<VisitedList> list;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        list = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!list) list = std::make_unique<VisitedList>(size_);
    list->reset();
    return Lease(*this, std::move(list));
  }

 private:
  void give_back(std::unique_ptr<VisitedList> list) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(list));
  }

  std::size_t size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<VisitedList>> free_;
};

}  // namespace lorpex
