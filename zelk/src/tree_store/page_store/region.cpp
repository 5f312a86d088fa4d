/*
 * Hands out and takes back pages across all regions. Allocation asks the tracker for the lowest
 * region that may hold a block of the wanted order, then asks that region's buddy allocator, which
 * has the final word; a refusal is noted in the tracker and the search goes on. A clear bit is
 * therefore a hint, not a promise. Freeing a page or growing a region clears bits so that the
 * search offers the region again. The tracker also converts to and from bytes, and the whole state
 * can be resized to follow a new file layout.
 */
#include "zelk/src/tree_store/page_store/region.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

RegionTracker::RegionTracker(std::uint32_t capacity, std::uint32_t orders) {
  ZELK_ASSERT(orders > 0);
  order_trackers_.assign(orders, HierarchicalBitmap(capacity));
}

std::optional<std::uint32_t> RegionTracker::find_free(std::uint8_t order) const {
  ZELK_ASSERT_MSG(order < order_trackers_.size(), "order < self.order_trackers.len()");
  return order_trackers_[order].find_first_unset();
}

void RegionTracker::mark_free(std::uint8_t order, std::uint32_t region) {
  ZELK_ASSERT_MSG(order < order_trackers_.size(), "order < self.order_trackers.len()");
  // A free block can be split to serve a smaller order, so the orders below are cleared too: order
  // 5 clears six bitmaps, 0 to 5. Higher orders keep their marks.
  for (std::uint8_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
}

void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
  ZELK_ASSERT_MSG(order < order_trackers_.size(), "order < self.order_trackers.len()");
  // A larger block could have been split to serve this order, so having none here means having
  // none above. Smaller orders may still have room and are left alone; order 0 marks the region
  // full throughout.
  for (std::size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
}

void RegionTracker::grow() {
  for (auto& tracker : order_trackers_) {
    // A leaf word holds 64 slots, so 128 per word doubles them: 1000 slots take 16 words and
    // become 2048. The new bitmap starts with every bit set, so copying the clear bits is enough
    // and the added slots count as full.
    HierarchicalBitmap wider(static_cast<std::uint32_t>(128 * tracker.leaf_word_count()));
    for (std::uint32_t r = 0; r < tracker.len(); ++r) {
      if (!tracker.get(r)) wider.clear(r);
    }
    tracker = std::move(wider);
  }
}

std::size_t RegionTracker::byte_length() const {
  // Relies on at least one order being there and on all having the same length: 21 orders of 156
  // bytes give 8 + 3276 = 3284.
  return 8 + order_trackers_.size() * order_trackers_.front().byte_length();
}

// Byte form: u32 number of orders, u32 length L of one order's bitmap form,
// then the orders' bitmap forms, L bytes each, order 0 first.
std::vector<std::uint8_t> RegionTracker::to_bytes() const {
  ZELK_ASSERT(!order_trackers_.empty() && order_trackers_.size() <= UINT32_MAX);
  const std::size_t one = order_trackers_.front().byte_length();
  ZELK_ASSERT(one <= UINT32_MAX);
  std::vector<std::uint8_t> out(8);
  le::put_u32(out, 0, static_cast<std::uint32_t>(order_trackers_.size()));
  le::put_u32(out, 4, static_cast<std::uint32_t>(one));
  for (const auto& tracker : order_trackers_) {
    ZELK_ASSERT(tracker.byte_length() == one);
    tracker.append_bytes(out);
  }
  return out;
}

StorageResult<RegionTracker> RegionTracker::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [](const std::string& why) { return std::unexpected(StorageFailure::corrupted("region tracker: " + why)); };
  if (bytes.size() < 8) return bad("too short");
  const std::uint32_t orders = le::u32(bytes, 0);
  // Held in 64 bits so that the product with the number of orders below cannot overflow, whatever
  // length the bytes claim.
  const std::uint64_t one = le::u32(bytes, 4);
  if (orders != kOrders) return bad("expected " + std::to_string(kOrders) + " orders, found " + std::to_string(orders));
  if (8 + orders * one > bytes.size()) return bad("shorter than its orders");
  RegionTracker tracker;
  for (std::uint32_t k = 0; k < orders; ++k) {
    auto bitmap = HierarchicalBitmap::from_bytes(bytes.subspan(8 + k * one, one));
    if (!bitmap) return std::unexpected(bitmap.error());
    // capacity() looks at order 0 alone, so a shorter bitmap in another order would be indexed
    // past its end.
    if (k > 0 && bitmap->len() != tracker.order_trackers_.front().len()) return bad("orders differ in capacity");
    tracker.order_trackers_.push_back(std::move(*bitmap));
  }
  return tracker;
}

Allocators Allocators::make(const DatabaseLayout& layout) {
  const std::uint32_t regions = layout.num_regions();
  Allocators state{RegionTracker(std::max(regions, RegionTracker::kMinCapacity), RegionTracker::kOrders), {}};
  for (std::uint32_t r = 0; r < regions; ++r) {
    state.region_allocators.emplace_back(layout.region_layout(r).num_pages, layout.capacity());
    // Should max_order be more than a short last region can serve, the first refused allocation
    // corrects the mark.
    state.region_tracker.mark_free(state.region_allocators.back().max_order(), r);
  }
  return state;
}

StorageResult<void> Allocators::check_fits(const DatabaseLayout& layout) const {
  const std::uint32_t regions = layout.num_regions();
  bool fits = region_tracker.orders() == RegionTracker::kOrders && !region_allocators.empty() &&
              region_tracker.capacity() >= region_allocators.size();
  const std::size_t form = BuddyAllocator::byte_length_for(layout.capacity());
  for (std::size_t r = 0; fits && r < region_allocators.size(); ++r) {
    // Allocators past the layout's region count are checked for their byte form but not their
    // length, since resize_to drops them.
    fits = region_allocators[r].byte_length() == form &&
           (r >= regions || region_allocators[r].len() <= layout.region_layout(static_cast<std::uint32_t>(r)).num_pages);
  }
  if (!fits) return std::unexpected(StorageFailure::corrupted("allocator state does not fit the file's layout"));
  return {};
}

void Allocators::resize_to(const DatabaseLayout& layout) {
  const std::uint32_t n = layout.num_regions();
  const std::uint32_t c = static_cast<std::uint32_t>(region_allocators.size());
  // The layout must have at least one region, or n - 1 wraps around.
  const std::uint32_t last_pages = layout.region_layout(n - 1).num_pages;
  bool shrink = n < c;
  // With an equal number of regions, the size of the last one alone decides between nothing to do,
  // shrinking and growing.
  if (n == c) {
    const std::uint32_t have = region_allocators.back().len();
    if (have == last_pages) return;
    shrink = last_pages < have;
  }
  if (shrink) {
    // Marking order 0 full sets the region's bit in every order, so the tracker stops offering
    // regions whose allocators are about to go.
    for (std::uint32_t r = n; r < c; ++r) region_tracker.mark_full(0, r);
    region_allocators.erase(region_allocators.begin() + n, region_allocators.end());
    if (region_allocators.back().len() > last_pages) region_allocators.back().resize(last_pages);
    return;
  }
  for (std::uint32_t r = 0; r < n; ++r) {
    const std::uint32_t pages = layout.region_layout(r).num_pages;
    if (r < region_allocators.size()) {
      BuddyAllocator& allocator = region_allocators[r];
      ZELK_ASSERT_MSG(pages >= allocator.len(), "new_region.num_pages() >= allocator.len()");
      if (pages > allocator.len()) {
        allocator.resize(pages);
        // The added pages may form a larger free block than the region had before, so its marks
        // are cleared up to the highest order now free.
        auto order = allocator.highest_free_order();
        ZELK_ASSERT(order.has_value());
        region_tracker.mark_free(*order, r);
      }
      continue;
    }
    // New allocators are appended in region order, which keeps the vector index equal to the
    // region number. The tracker grows first if it has no slot for r.
    BuddyAllocator allocator(pages, layout.capacity());
    while (r >= region_tracker.capacity()) region_tracker.grow();
    auto order = allocator.highest_free_order();
    ZELK_ASSERT(order.has_value());
    region_tracker.mark_free(*order, r);
    region_allocators.push_back(std::move(allocator));
  }
}

std::optional<PageId> Allocators::allocate(std::uint8_t order) {
  while (auto region = region_tracker.find_free(order)) {
    // A clear bit may belong to a slot without an allocator; it is treated like a refusal. Each
    // miss sets the bit that was just found, so the loop moves on and ends once no clear bit is
    // left.
    if (*region < region_allocators.size()) {
      if (auto index = region_allocators[*region].alloc(order)) return PageId{*region, *index, order};
    }
    region_tracker.mark_full(order, *region);
  }
  return std::nullopt;
}

void Allocators::free(PageId page) {
  region_allocators[page.region].free(page.index, page.order);
  region_tracker.mark_free(page.order, page.region);
}

}  // namespace zelk
