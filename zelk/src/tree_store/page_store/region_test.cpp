/*
 * Tests the allocation state from the bits up: first the bitmap with its levels and byte form,
 * then the region tracker built from one bitmap per order, then the allocators that combine the
 * tracker with a buddy allocator per region. Many expected values are worked out by hand from
 * 64-bit words and block sizes, so a change to the byte form or to the lowest-first search shows
 * up here.
 */
#include "zelk/src/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <random>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

TEST(HierarchicalBitmap, LevelsAndLowestClearBit) {
  HierarchicalBitmap map(5000);
  EXPECT_EQ(map.get_height(), 3u);  // 5000 -> 79 -> 2 bits
  EXPECT_EQ(map.find_first_unset(), std::nullopt);
  map.clear(4321);
  map.clear(70);
  EXPECT_EQ(map.find_first_unset(), 70u);
  map.set(70);
  EXPECT_EQ(map.find_first_unset(), 4321u);
  map.set(4321);
  EXPECT_EQ(map.find_first_unset(), std::nullopt);
  // An empty map still has one level. 64 items fill a single word, and the 65th needs a second
  // word and so a root above the two.
  EXPECT_EQ(HierarchicalBitmap(0).get_height(), 1u);
  EXPECT_EQ(HierarchicalBitmap(0).find_first_unset(), std::nullopt);
  EXPECT_EQ(HierarchicalBitmap(64).get_height(), 1u);
  EXPECT_EQ(HierarchicalBitmap(65).get_height(), 2u);
}

TEST(HierarchicalBitmap, RandomSetsAndClearsAgainstAPlainVector) {
  std::mt19937 rng(7);
  // The sizes sit on both sides of the points where a level is added: one level holds 64 items,
  // two hold 64 × 64 = 4096, and 300,000 is past the 262,144 that three can hold.
  for (std::uint32_t items : {1u, 64u, 65u, 4096u, 4097u, 300'000u}) {
    HierarchicalBitmap map(items);
    std::vector<bool> taken(items, true);
    for (int i = 0; i < 3000; ++i) {
      const std::uint32_t bit = rng() % items;
      if (rng() % 2) {
        map.set(bit);
        taken[bit] = true;
      } else {
        map.clear(bit);
        taken[bit] = false;
      }
      // A linear scan of the plain vector gives the answer that the search through the levels must
      // match after every change.
      auto expected = std::find(taken.begin(), taken.end(), false);
      auto found = map.find_first_unset();
      if (expected == taken.end()) {
        ASSERT_EQ(found, std::nullopt) << items;
      } else {
        ASSERT_EQ(found, static_cast<std::uint32_t>(expected - taken.begin())) << items;
      }
    }
    auto back = HierarchicalBitmap::from_bytes(map.to_bytes());
    ASSERT_TRUE(back.has_value()) << items;
    EXPECT_EQ(*back, map);
  }
}

TEST(HierarchicalBitmap, ByteForm) {
  HierarchicalBitmap map(1000);
  map.clear(3);
  const auto bytes = map.to_bytes();
  // height 2: offsets at 4 and 8; root level (16 bits, 1 word) then leaf (1000 bits, 16 words).
  ASSERT_EQ(bytes.size(), 156u);
  // The height and two offsets take 12 bytes. Each offset names the end of its level: the root
  // adds a length and one word, 12 bytes, and ends at 24; the leaf adds a length and 16 words, 132
  // bytes, and ends at 156.
  EXPECT_EQ(le::u32(bytes, 0), 2u);
  EXPECT_EQ(le::u32(bytes, 4), 12u + 12u);
  EXPECT_EQ(le::u32(bytes, 8), 156u);
  EXPECT_EQ(le::u32(bytes, 12), 16u);
  EXPECT_EQ(le::u32(bytes, 24), 1000u);
  auto back = HierarchicalBitmap::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, map);
}

TEST(RegionTracker, ByteFormOf21OrdersAnd1000Slots) {
  RegionTracker tracker(1000, 21);
  const auto bytes = tracker.to_bytes();
  // 8 bytes of prefix and 21 bitmaps of 156 bytes each.
  EXPECT_EQ(bytes.size(), 3284u);
  EXPECT_EQ(tracker.byte_length(), 3284u);
  EXPECT_EQ(le::u32(bytes, 0), 21u);
  EXPECT_EQ(le::u32(bytes, 4), 156u);
  auto back = RegionTracker::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, tracker);
}

TEST(RegionTracker, FreeAndFullMarksSpanOrders) {
  RegionTracker tracker(1000, 21);
  EXPECT_EQ(tracker.find_free(0), std::nullopt);
  tracker.mark_free(5, 7);
  for (std::uint8_t k = 0; k <= 5; ++k) EXPECT_EQ(tracker.find_free(k), 7u);
  EXPECT_EQ(tracker.find_free(6), std::nullopt);
  tracker.mark_full(3, 7);
  // Filling order 3 leaves orders 0 to 2 of region 7 open.
  EXPECT_EQ(tracker.find_free(2), 7u);
  EXPECT_EQ(tracker.find_free(3), std::nullopt);
  tracker.mark_free(1, 2);
  // Region 2 now comes before region 7, which is still free at order 0.
  EXPECT_EQ(tracker.find_free(0), 2u);
}

TEST(RegionTracker, GrowingPastCapacityKeepsEveryBit) {
  // Exactly as many regions as the smallest tracker has slots, so that one more forces it to grow.
  DatabaseLayout layout = DatabaseLayout::calculate(1000ull * 64 * 4096, 64, 4096);
  ASSERT_EQ(layout.num_regions(), 1000u);
  Allocators state = Allocators::make(layout);
  ASSERT_EQ(state.region_tracker.capacity(), 1000u);
  for (std::uint32_t r = 0; r < 1000; r += 2) state.region_tracker.mark_full(0, r);
  layout.num_full_regions = 1001;
  state.resize_to(layout);
  EXPECT_EQ(state.region_tracker.capacity(), 2048u);
  EXPECT_EQ(state.region_allocators.size(), 1001u);
  // Region 0 was marked full before the growth, so finding region 1 shows that both set and clear
  // bits were carried over.
  EXPECT_EQ(state.region_tracker.find_free(0), 1u);
  for (std::uint32_t r = 1; r < 1000; r += 2) state.region_tracker.mark_full(0, r);
  // With the odd regions full as well, only the region added by the resize is left to find.
  EXPECT_EQ(state.region_tracker.find_free(0), 1000u);
}

TEST(Allocators, FillLowRegionsFirstAndFollowLayouts) {
  // Two full regions of 64 pages and a last one of 10.
  DatabaseLayout layout = DatabaseLayout::calculate(64 * 4096 * 2 + 10 * 4096, 64, 4096);
  Allocators state = Allocators::make(layout);
  ASSERT_EQ(state.region_allocators.size(), 3u);
  EXPECT_EQ(state.allocate(6), (PageId{0, 0, 6}));
  EXPECT_EQ(state.allocate(6), (PageId{1, 0, 6}));
  EXPECT_EQ(state.allocate(6), std::nullopt);  // the trailing region has 10 pages
  EXPECT_EQ(state.allocate(3), (PageId{2, 0, 3}));
  // An index counts blocks of its own order: the order-3 page covers pages 0 to 7, so the next
  // pair, pages 8 and 9, is number 4 at order 1.
  EXPECT_EQ(state.allocate(1), (PageId{2, 4, 1}));
  state.free(PageId{0, 0, 6});
  EXPECT_EQ(state.allocate(0), (PageId{0, 0, 0}));
  state.free(PageId{0, 0, 0});
  // Succeeds only if the freed single page has merged back into the whole region's block.
  EXPECT_EQ(state.allocate(6), (PageId{0, 0, 6}));

  // Shrink to two regions, the last one partial, then grow back.
  DatabaseLayout smaller = DatabaseLayout::calculate(64 * 4096 + 16 * 4096, 64, 4096);
  state.free(PageId{2, 0, 3});
  state.free(PageId{2, 4, 1});
  // Region 0 stays taken by its order-6 page, so the allocations below have to come from region 1.
  state.free(PageId{1, 0, 6});
  state.resize_to(smaller);
  ASSERT_EQ(state.region_allocators.size(), 2u);
  EXPECT_EQ(state.region_allocators[1].len(), 16u);
  // The 16 pages left in region 1 are too few for an order-5 block of 32, but make exactly one of
  // order 4.
  EXPECT_EQ(state.allocate(5), std::nullopt);
  EXPECT_EQ(state.allocate(4), (PageId{1, 0, 4}));
  state.resize_to(layout);
  EXPECT_EQ(state.region_allocators.size(), 3u);
  EXPECT_EQ(state.region_allocators[1].len(), 64u);
  // Pages 0 to 15 are still taken, so the first free block of 32 starts at page 32, which is index
  // 1.
  EXPECT_EQ(state.allocate(5), (PageId{1, 1, 5}));
  EXPECT_TRUE(state.check_fits(layout).has_value());
  // Region 1 has 64 pages again where the smaller layout allows 16; the surplus third allocator
  // alone would not fail the check.
  EXPECT_FALSE(state.check_fits(smaller).has_value());
}

}  // namespace
}  // namespace zelk
