/*
 * Checks the allocator by comparing its free blocks, read through is_free into a set of pairs,
 * with sets worked out by hand. The small cases fix which block is handed out, how splitting and
 * merging go and what is refused. The last test runs a seeded mix of operations beside a plain
 * per-page record, then frees everything and expects the free blocks of a fresh allocator.
 */
#include "zelk/src/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

namespace zelk {
namespace {

// Free blocks as (order, index) pairs, from the allocator's own answers.
std::set<std::pair<int, std::uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::set<std::pair<int, std::uint32_t>> blocks;
  for (int k = 0; k <= a.max_order(); ++k) {
    // capacity() is rounded up to a multiple of 64, so this can ask about indices beyond the
    // bitmaps too; is_free answers false for those.
    for (std::uint32_t b = 0; (std::uint64_t{b} << k) < a.capacity(); ++b) {
      if (a.is_free(b, static_cast<std::uint8_t>(k))) blocks.insert({k, b});
    }
  }
  return blocks;
}

using Blocks = std::set<std::pair<int, std::uint32_t>>;

TEST(BuddyAllocator, FiveOfEightPages) {
  BuddyAllocator a(5, 8);
  EXPECT_EQ(a.max_order(), 3);
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}, {0, 4}}));
  // Page 4 goes first because it is already a free order 0 block; after it, the order 2 block is
  // split down, giving page 0 and leaving page 1 free.
  EXPECT_EQ(a.alloc(0), 4u);
  EXPECT_EQ(a.alloc(0), 0u);
  EXPECT_EQ(a.alloc(0), 1u);
  EXPECT_EQ(free_blocks(a), (Blocks{{1, 1}}));
  EXPECT_EQ(a.alloc(4), std::nullopt);
  a.free(0, 0);
  // Page 1 merges with page 0, then with the free pages 2 and 3, and stops at order 2 because
  // pages 4 to 7 are not free as a block.
  a.free(1, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}}));
  EXPECT_EQ(a.highest_free_order(), 2);
}

TEST(BuddyAllocator, MaxOrderIsCappedAt20) {
  EXPECT_EQ(BuddyAllocator(1, 1u << 21).max_order(), 20);
  EXPECT_EQ(BuddyAllocator(1, 1).max_order(), 0);
  EXPECT_EQ(BuddyAllocator(1, 1000).max_order(), 9);
}

TEST(BuddyAllocator, ResizeUpAndBackLeavesTheSameFreeBlocks) {
  BuddyAllocator a(5, 8);
  const Blocks before = free_blocks(a);
  a.resize(8);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}}));
  a.resize(5);
  EXPECT_EQ(free_blocks(a), before);
  EXPECT_EQ(a.len(), 5u);
  BuddyAllocator big(100, 1024);
  big.resize(1000);
  big.resize(3);
  EXPECT_EQ(free_blocks(big), (Blocks{{1, 0}, {0, 2}}));
}

TEST(BuddyAllocator, RecordAllocSplitsTheFreeBlockAround) {
  BuddyAllocator a(8, 8);
  ASSERT_TRUE(a.record_alloc(5, 0).has_value());
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}, {1, 3}, {0, 4}}));
  EXPECT_TRUE(a.is_allocated(5, 0));
  // A page already allocated, or past the bitmap, is refused and changes nothing.
  const auto bytes = a.to_bytes();
  // In turn: the page itself, a pair holding page 5, an index past the 8-bit bitmap and an order
  // above the maximum of 3.
  for (auto [index, order] : {std::pair{5u, 0}, std::pair{2u, 1}, std::pair{8u, 0}, std::pair{0u, 4}}) {
    auto r = a.record_alloc(index, static_cast<std::uint8_t>(order));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageFailure::Corrupted>());
    EXPECT_EQ(a.to_bytes(), bytes);
  }
  a.free(5, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}}));
}

TEST(BuddyAllocator, CapacityThatIsNotAPowerOfTwoFreesTheLastPage) {
  BuddyAllocator a(5, 5);
  std::vector<std::uint32_t> got;
  while (auto p = a.alloc(0)) got.push_back(*p);
  EXPECT_EQ(got.size(), 5u);
  // Page 4's buddy would be 5, past the 5-bit bitmap, so it stays an order 0 block while pages 0
  // to 3 merge.
  for (std::uint32_t p : got) a.free(p, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}, {0, 4}}));
}

TEST(BuddyAllocator, ByteFormRoundTrips) {
  BuddyAllocator a(1000, 1024);
  std::optional<std::uint32_t> first = a.alloc(0);
  for (int i = 1; i < 50; ++i) a.alloc(static_cast<std::uint8_t>(i % 4));
  a.free(*first, 0);
  const auto bytes = a.to_bytes();
  EXPECT_EQ(bytes.size(), a.byte_length());
  EXPECT_EQ(bytes[0], a.max_order());
  auto back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->to_bytes(), bytes);
}

// Thousands of mixed-order allocations and frees against a model of which
// pages are handed out: no page twice, every freed page reusable, and the
// byte form reproduces the state at every checkpoint.
TEST(BuddyAllocator, RandomizedAgainstAModel) {
  const char* env = std::getenv("ZELK_LONG_RANDOM");
  const int rounds = env ? std::atoi(env) : 4000;
  std::mt19937_64 rng(20261221);
  constexpr std::uint32_t kCapacity = 1024;
  BuddyAllocator a(700, kCapacity);
  std::vector<bool> used(kCapacity, false);
  std::map<std::pair<std::uint32_t, int>, bool> live;  // (first page, order)
  std::uint32_t len = 700;
  auto model_can_fit = [&](int order) {
    // Tries aligned starts alone, as the allocator hands out no others. A refusal is accepted just
    // when no aligned run is free, so freed buddies left unmerged would show up here.
    for (std::uint32_t start = 0; start + (1u << order) <= len; start += 1u << order) {
      bool all_free = true;
      for (std::uint32_t p = start; p < start + (1u << order) && all_free; ++p) all_free = !used[p];
      if (all_free) return true;
    }
    return false;
  };
  for (int i = 0; i < rounds; ++i) {
    // 0 to 4 allocate, 5 to 7 free, 8 marks a chosen block and 9 goes through the byte form, as do
    // 5 to 7 while nothing is live.
    const int action = static_cast<int>(rng() % 10);
    if (action < 5) {
      const int order = static_cast<int>(rng() % 6);
      auto index = a.alloc(static_cast<std::uint8_t>(order));
      if (!index) {
        EXPECT_FALSE(model_can_fit(order)) << "allocator refused an order " << order << " block the model has room for";
        continue;
      }
      const std::uint32_t first = *index << order;
      ASSERT_LE(first + (1u << order), len);
      for (std::uint32_t p = first; p < first + (1u << order); ++p) {
        ASSERT_FALSE(used[p]) << "page " << p << " handed out twice";
        used[p] = true;
      }
      live[{first, order}] = true;
    } else if (action == 8) {
      // Repair's marking: succeeds exactly when every page of the block is free.
      const int order = static_cast<int>(rng() % 4);
      // Picks among blocks wholly below len: for order 3, 700 >> 3 is 87, so the last one ends at
      // page 696.
      const std::uint32_t index = static_cast<std::uint32_t>(rng() % (len >> order));
      const std::uint32_t first = index << order;
      bool all_free = true;
      for (std::uint32_t p = first; p < first + (1u << order); ++p) all_free = all_free && !used[p];
      const auto before = a.to_bytes();
      auto marked = a.record_alloc(index, static_cast<std::uint8_t>(order));
      ASSERT_EQ(marked.has_value(), all_free) << "page " << first << " order " << order;
      if (!marked) {
        ASSERT_EQ(a.to_bytes(), before);
        continue;
      }
      for (std::uint32_t p = first; p < first + (1u << order); ++p) used[p] = true;
      live[{first, order}] = true;
    } else if (action < 8 && !live.empty()) {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      auto [first, order] = it->first;
      a.free(first >> order, static_cast<std::uint8_t>(order));
      for (std::uint32_t p = first; p < first + (1u << order); ++p) used[p] = false;
      live.erase(it);
    } else {
      auto back = BuddyAllocator::from_bytes(a.to_bytes());
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, a);
      // Later rounds go on from the decoded copy, so it must also behave the same, not just
      // compare equal.
      a = std::move(*back);
    }
  }
  for (auto& [key, _] : live) a.free(key.first >> key.second, static_cast<std::uint8_t>(key.second));
  EXPECT_EQ(free_blocks(a), free_blocks(BuddyAllocator(700, kCapacity)));
}

}  // namespace
}  // namespace zelk
