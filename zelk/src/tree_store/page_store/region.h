#pragma once

// The allocation state of a database: one buddy allocator per region and the
// region tracker that says which regions may serve which order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/bitmap.h"
#include "zelk/src/tree_store/page_store/buddy_allocator.h"
#include "zelk/src/tree_store/page_store/layout.h"

namespace zelk {

// One HierarchicalBitmap per order; bit r of order k set means region r has
// no free block of order k. All orders have the same capacity.
// Byte form: u32 number of orders; u32 length L of one order's bitmap form;
// then each order's form, L bytes, order 0 first.
class RegionTracker {
 public:
  static constexpr std::uint32_t kOrders = 21;
  static constexpr std::uint32_t kMinCapacity = 1000;

  RegionTracker() = default;
  RegionTracker(std::uint32_t capacity, std::uint32_t orders);  // every bit set

  std::optional<std::uint32_t> find_free(std::uint8_t order) const;
  void mark_free(std::uint8_t order, std::uint32_t region);
  void mark_full(std::uint8_t order, std::uint32_t region);
  std::uint32_t capacity() const { return order_trackers_.empty() ? 0 : order_trackers_.front().len(); }
  std::uint32_t orders() const { return static_cast<std::uint32_t>(order_trackers_.size()); }
  // Doubles the slot capacity (rounded to whole words), keeping every clear bit.
  void grow();

  std::size_t byte_length() const;
  std::vector<std::uint8_t> to_bytes() const;
  static StorageResult<RegionTracker> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  std::vector<HierarchicalBitmap> order_trackers_;
};

// The allocation state held under the page store's state lock.
struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  static Allocators make(const DatabaseLayout& layout);
  // Whether a loaded state can serve `layout`: 21 orders, a tracker slot per
  // allocator, every allocator of the layout's capacity and no larger than
  // its region. A state that fails is a corruption error.
  StorageResult<void> check_fits(const DatabaseLayout& layout) const;
  void resize_to(const DatabaseLayout& layout);
  std::optional<PageId> allocate(std::uint8_t order);
  // Returns a page to its region and records that the region may serve it.
  void free(PageId page);
};

}  // namespace zelk
