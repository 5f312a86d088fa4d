/*
 * Keeps distinct page ids in a power-of-two slot array that is at most half full, so a probe run
 * ends at an empty slot. Lookups and inserts start at a hashed home slot and step forward with
 * wraparound. An erase closes its hole by moving later entries back, so no deleted markers pile
 * up. The set does no locking, so callers that share one must serialise their calls.
 */
#pragma once

// A set of page ids in one flat array (open addressing, linear probing):
// every tree change asks whether the pages on its path are uncommitted, and
// one probe of a flat array answers without following node pointers.

#include <bit>
#include <cstdint>
#include <memory>

#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/open_addressing.h"

namespace zelk {

class PageIdSet {
 public:
  PageIdSet() = default;
  PageIdSet(PageIdSet&& other) noexcept { swap(other); }
  PageIdSet& operator=(PageIdSet&& other) noexcept {
    // The old contents move into a local and are freed on return, which leaves `other` holding the
    // empty state.
    PageIdSet gone(std::move(*this));
    swap(other);
    return *this;
  }
  PageIdSet(const PageIdSet&) = delete;
  PageIdSet& operator=(const PageIdSet&) = delete;

  // False when the page was there already.
  bool insert(PageId page) {
    if (find(page) != npos) return false;
    // Keeps the load at one half or less: with 16 slots the ninth page doubles the array to 32.
    // This must come before empty_slot_for, which needs an array and a free slot to stop at.
    if (2 * (size_ + 1) > capacity_) grow();
    slots_[empty_slot_for(page)] = page;
    ++size_;
    return true;
  }
  // False when the page was not there.
  bool erase(PageId page) {
    const std::size_t at = find(page);
    if (at == npos) return false;
    erase_at(at);
    return true;
  }
  bool contains(PageId page) const { return find(page) != npos; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void swap(PageIdSet& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
  }

  template <class F>
  void for_each(F&& f) const {
    // Visits slots, not entries, so the cost follows the capacity. The callback must not insert or
    // erase, as either can move entries during the walk.
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].order != kEmptyOrder) f(slots_[i]);
    }
  }

 private:
  // No page has this order (at most 31 fit its packed form).
  static constexpr std::uint8_t kEmptyOrder = 0xFF;
  // Must be a power of two: mask() and the shift set in grow() rely on it, and doubling keeps it
  // so.
  static constexpr std::size_t kFirstCapacity = 16;
  static constexpr std::size_t npos = ~std::size_t{0};

  static PageId empty_slot() {
    PageId id;
    id.order = kEmptyOrder;
    return id;
  }
  // The top bits of the product pick the slot: 16 slots give a shift of 60 and homes 0 to 15.
  // Without an array shift_ is 64, an undefined shift, so callers must rule that case out first.
  std::size_t home(PageId page) const {
    const std::uint64_t key = (std::uint64_t{page.region} << 32 | page.index) ^ (std::uint64_t{page.order} << 58);
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t mask() const { return capacity_ - 1; }

  std::size_t find(PageId page) const {
    // Also covers the set that has no array yet, where neither home() nor slots_ may be used.
    if (size_ == 0) return npos;
    for (std::size_t i = home(page);; i = (i + 1) & mask()) {
      if (slots_[i] == page) return i;
      if (slots_[i].order == kEmptyOrder) return npos;
    }
  }
  std::size_t empty_slot_for(PageId page) const {
    std::size_t i = home(page);
    while (slots_[i].order != kEmptyOrder) i = (i + 1) & mask();
    return i;
  }
  void grow() {
    const std::size_t old_capacity = capacity_;
    std::unique_ptr<PageId[]> old = std::move(slots_);
    capacity_ = old_capacity == 0 ? kFirstCapacity : 2 * old_capacity;
    shift_ = 64 - std::countr_zero(capacity_);
    slots_ = std::make_unique<PageId[]>(capacity_);
    // A slot counts as empty only by its order, so each needs the marker before entries are placed
    // again. Homes change with the shift, hence the full reinsertion below.
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = empty_slot();
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].order != kEmptyOrder) slots_[empty_slot_for(old[i])] = old[i];
    }
  }
  // Marking the hole empty at once could cut a probe run and hide entries beyond it. Entries are
  // moved back first, and the slot left over at the end gets the marker.
  void erase_at(std::size_t hole) {
    --size_;
    const std::size_t empty = shift_back_into(
        hole, mask(), [this](std::size_t j) { return slots_[j].order == kEmptyOrder; },
        [this](std::size_t j) { return home(slots_[j]); },
        [this](std::size_t to, std::size_t from) { slots_[to] = slots_[from]; });
    slots_[empty] = empty_slot();
  }

  std::unique_ptr<PageId[]> slots_;
  std::size_t capacity_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace zelk
