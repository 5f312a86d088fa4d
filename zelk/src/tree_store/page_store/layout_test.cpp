/*
 * Checks the layout arithmetic against page counts worked out by hand, at a page size of 4096 and
 * a capacity of 2^20 pages. The tests go from the size of a region header, through layouts built
 * from a data size or a file length, to repeated growth, where each result is fed back into
 * grown_for(). No file is opened; the allocator and the tracker serve only to supply byte lengths.
 */
#include "zelk/src/tree_store/page_store/layout.h"

#include <gtest/gtest.h>

#include "zelk/src/tree_store/page_store/buddy_allocator.h"
#include "zelk/src/tree_store/page_store/region.h"

namespace zelk {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kCap = 1u << 20;

TEST(Layout, RegionHeaderOfAMillionPagesIs130Pages) {
  EXPECT_EQ(BuddyAllocator::byte_length_for(kCap), 529'312u);
  // Ties the predicted length to the bytes an allocator really produces, since the header size is
  // reserved from the prediction alone.
  EXPECT_EQ(BuddyAllocator(kCap, kCap).to_bytes().size(), 529'312u);
  // 529,312 bytes plus the 8-byte prefix fill 129 pages and part of another, hence 130.
  EXPECT_EQ(region_header_pages(kPage, kCap), 130u);
}

TEST(Layout, NewFileLayout) {
  const std::uint64_t tracker = RegionTracker(RegionTracker::kMinCapacity, RegionTracker::kOrders).byte_length();
  ASSERT_EQ(tracker, 3284u);
  // The tracker's 3284 bytes round up to one page and 1,048,576 bytes are 256 more, which makes
  // 257 data pages.
  const auto layout = DatabaseLayout::calculate((tracker + kPage - 1) / kPage * kPage + 1'048'576, kCap, kPage);
  EXPECT_EQ(layout.num_full_regions, 0u);
  ASSERT_TRUE(layout.trailing_region.has_value());
  EXPECT_EQ(layout.trailing_region->num_pages, 257u);
  // 1 file header page + 130 region header pages + 257 data pages = 388 pages of 4096 bytes.
  EXPECT_EQ(layout.len(), 1'589'248u);
}

TEST(Layout, Calculate) {
  // One region holds 2^32 data bytes, one more than 32 bits can express, so the product must be
  // widened first.
  const std::uint64_t r = std::uint64_t{kCap} * kPage;
  struct Case {
    std::uint64_t desired;
    std::uint32_t full;
    std::uint32_t trailing;  // 0: none
  };
  const Case cases[] = {
      {r, 0, kCap}, {r + 1, 1, 1}, {2 * r, 2, 0}, {1, 0, 1}, {kPage + 1, 0, 2}, {5 * r + 3 * kPage, 5, 3},
  };
  for (const Case& c : cases) {
    const auto layout = DatabaseLayout::calculate(c.desired, kCap, kPage);
    EXPECT_EQ(layout.num_full_regions, c.full) << c.desired;
    EXPECT_EQ(layout.trailing_region ? layout.trailing_region->num_pages : 0, c.trailing) << c.desired;
    EXPECT_EQ(layout.full_region_layout.header_pages, 130u);
  }
}

TEST(Layout, LengthAndAddresses) {
  auto one = DatabaseLayout::calculate(10 * kPage, kCap, kPage);
  EXPECT_EQ(one.len(), (1 + 130 + 10) * std::uint64_t{kPage});
  auto three = DatabaseLayout::calculate(2 * std::uint64_t{kCap} * kPage + 5 * kPage, kCap, kPage);
  const std::uint64_t full = (130 + std::uint64_t{kCap}) * kPage;
  EXPECT_EQ(three.num_regions(), 3u);
  // Region 2 starts after the file header page and two full regions, each counted with its own 130
  // header pages.
  EXPECT_EQ(three.region_base_address(2), kPage + 2 * full);
  EXPECT_EQ(three.len(), kPage + 2 * full + (130 + 5) * kPage);
  EXPECT_EQ(three.region_layout(2).num_pages, 5u);
  EXPECT_EQ(three.region_layout(1).num_pages, kCap);
}

TEST(Layout, RecalculateFromFileLength) {
  const std::uint64_t full = (130 + std::uint64_t{kCap}) * kPage;
  struct Case {
    std::uint64_t file_len;
    std::uint32_t full_regions;
    std::uint32_t trailing;
  };
  const Case cases[] = {
      {kPage + (130 + 7) * kPage, 0, 7},
      {kPage + full, 1, 0},
      {kPage + full + 100 * kPage, 1, 0},         // ends inside a region header
      {kPage + full + 130 * kPage, 1, 0},         // room for the header only
      {kPage + full + 131 * kPage + 17, 1, 1},   // a partial page is dropped
  };
  for (const Case& c : cases) {
    auto layout = DatabaseLayout::recalculate(c.file_len, 130, kCap, kPage);
    EXPECT_EQ(layout.num_full_regions, c.full_regions) << c.file_len;
    EXPECT_EQ(layout.trailing_region ? layout.trailing_region->num_pages : 0, c.trailing) << c.file_len;
  }
}

TEST(Layout, GrowthSequence) {
  auto layout = DatabaseLayout::calculate(100 * kPage, kCap, kPage);
  // Doubling wins for a single page: max(2 * 100, 100 + 2) = 200.
  EXPECT_EQ(layout.grown_for(0).trailing_region->num_pages, 200u);
  // Order 7 asks for 128 pages, and 100 + 2 * 128 = 356 exceeds the doubled 200.
  EXPECT_EQ(layout.grown_for(7).trailing_region->num_pages, 356u);

  // Within the first region the file at least doubles; beyond it, whole regions.
  std::vector<std::uint32_t> pages;
  auto grown = DatabaseLayout::calculate(257 * kPage, kCap, kPage);
  while (grown.num_full_regions == 0) {
    pages.push_back(grown.trailing_region->num_pages);
    grown = grown.grown_for(0);
  }
  EXPECT_EQ(pages.front(), 257u);
  EXPECT_EQ(pages[1], 514u);
  // The sizes are 257 * 2^k for k = 0 to 11, the last being 257 * 2048 = 526,336.
  EXPECT_EQ(pages.size(), 12u);
  EXPECT_EQ(pages.back(), 526'336u);
  // Doubling past the capacity spills into a trailing region.
  EXPECT_EQ(grown.num_full_regions, 1u);
  ASSERT_TRUE(grown.trailing_region.has_value());
  // The next doubling wants 1,052,672 pages, which is one capacity of 1,048,576 and 4096 over.
  EXPECT_EQ(grown.trailing_region->num_pages, 4096u);
  auto next = grown.grown_for(0);
  EXPECT_EQ(next.num_full_regions, 2u);
  EXPECT_FALSE(next.trailing_region.has_value());
  // A trailing region too small for the request becomes full, plus one more region.
  auto partial = DatabaseLayout::calculate(std::uint64_t{kCap} * kPage + 10 * kPage, kCap, kPage);
  // Order 20 needs 2^20 pages, and twice that exceeds the 1,048,566 the trailing region can still
  // gain, so 1 + 2 full regions result.
  auto big = partial.grown_for(20);
  EXPECT_EQ(big.num_full_regions, 3u);
  // Two pages fit easily in the remaining room, so the trailing region is only filled up.
  auto small = partial.grown_for(0);
  EXPECT_EQ(small.num_full_regions, 2u);
}

}  // namespace
}  // namespace zelk
