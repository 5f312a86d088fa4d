// The allocator_state rows written by reserve and save round-trip into the
// allocation state the store had when they were saved.

#include <gtest/gtest.h>

#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/page_store_fixture.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

// Reserving comes first and returns the region count that saving then takes. Reserving writes rows
// into a table whose own pages come from the same store, so the saved state has to include those
// pages.
TEST(AllocatorStateRows, ReserveThenSaveStoresTheCurrentState) {
  auto store = testing::new_page_store(std::make_unique<testing::MemoryStorage>());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store->allocate(4096, true).has_value());  // grows the file
  TreeWriter table(std::nullopt, kAllocatorStateTypes,
                   TreeWriteContext{store, FreedPageList::make(), PageTracker::make(PageTrackerState::track()),
                                    std::make_shared<TxnFailedFlag>(), nullptr});
  auto regions = store->reserve_allocator_state(table, 77);
  ASSERT_TRUE(regions.has_value()) << regions.error().text();
  EXPECT_EQ(*regions, store->num_regions());
  auto saved = store->try_save_allocator_state(table, *regions);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE(*saved);
  // One row per region, plus one for the region tracker and one for the transaction id.
  EXPECT_EQ(table.len(), *regions + 2u);

  // Returns a copy of the row, so the bytes outlive the guard they are read through.
  auto row = [&](AllocatorStateKey::Tag tag, std::uint32_t region) {
    auto guard = table.get(AllocatorStateKey{tag, region}.to_bytes());
    EXPECT_TRUE(guard.has_value() && guard->has_value());
    auto bytes = (*guard)->value();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  // Read after saving, so the header describes the same moment as the rows.
  const DatabaseHeader header = store->header_copy();
  auto allocator = BuddyAllocator::from_bytes(row(AllocatorStateKey::Tag::Region, 0));
  ASSERT_TRUE(allocator.has_value());
  EXPECT_TRUE(allocator->is_allocated(header.region_tracker.index, header.region_tracker.order));
  const PageId table_root = table.root()->root;
  EXPECT_TRUE(allocator->is_allocated(table_root.index, table_root.order)) << "the rows' own pages are recorded";
  auto tracker = RegionTracker::from_bytes(row(AllocatorStateKey::Tag::RegionTracker, 0));
  ASSERT_TRUE(tracker.has_value());
  auto id = row(AllocatorStateKey::Tag::TransactionId, 0);
  ASSERT_EQ(id.size(), 8u);
  // The id 77 was passed to the reserving call only, so saving must have left that row intact.
  EXPECT_EQ(le::u64(id, 0), 77u);
  // Moves the tracker and allocator away, so the lookups in the allocator have to come before
  // this.
  Allocators loaded{std::move(*tracker), {std::move(*allocator)}};
  EXPECT_TRUE(loaded.check_fits(header.layout()).has_value());
}

}  // namespace
}  // namespace zelk
