/*
 * Tests the min-max heap against a sorted model, by draining it from both ends, and at sizes one
 * to three, where finding the maximum takes different paths. The random test is the broad one: it
 * applies each operation to heap and multiset alike and compares both ends after every step.
 */
#include "lorpex/src/min_max_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace lorpex {
namespace {

// Checks every operation against a sorted multiset over long random runs, with many equal
// keys (small value range) and with mostly distinct ones.
TEST(MinMaxHeap, AgreesWithSortedMultisetOnRandomOperations) {
  for (int range : {3, 50, 1 << 30}) {
    // Seeding with the range makes each run repeatable.
    std::mt19937 rng(static_cast<unsigned>(range));
    MinMaxHeap<int> heap;
    std::multiset<int> model;
    for (int step = 0; step < 20000; ++step) {
      const int op = static_cast<int>(rng() % 4);
      const int value = static_cast<int>(rng() % static_cast<unsigned>(range));
      // An empty heap must be pushed to, as the other operations need an element. Turning pop_min
      // into a push below 40 elements makes the size drift up to about 40 and hover there, so the
      // heap stays several levels deep.
      if (model.empty() || op == 0 || (op == 1 && model.size() < 40)) {
        heap.push(value);
        model.insert(value);
      } else if (op == 1) {
        ASSERT_EQ(heap.pop_min(), *model.begin());
        model.erase(model.begin());
      } else if (op == 2) {
        ASSERT_EQ(heap.pop_max(), *model.rbegin());
        // Erases by iterator, since erasing by value would remove all equal keys at once.
        model.erase(std::prev(model.end()));
      } else {
        heap.replace_max(value);
        model.erase(std::prev(model.end()));
        model.insert(value);
      }
      ASSERT_EQ(heap.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(heap.min(), *model.begin()) << "range " << range << " step " << step;
        ASSERT_EQ(heap.max(), *model.rbegin()) << "range " << range << " step " << step;
        ASSERT_EQ(heap.items()[0], *model.begin());
      }
    }
  }
}

TEST(MinMaxHeap, DrainsInOrderFromEitherEnd) {
  std::vector<int> values(257);
  // 257 is prime and does not divide 7919, so this yields each of 0 to 256 once, in scrambled
  // order: 0, 209, 161 and so on.
  for (int i = 0; i < 257; ++i) values[static_cast<std::size_t>(i)] = (i * 7919) % 257;
  MinMaxHeap<int> ascending, descending;
  for (int v : values) {
    ascending.push(v);
    descending.push(v);
  }
  for (int expected = 0; expected < 257; ++expected) {
    ASSERT_EQ(ascending.pop_min(), expected);
    ASSERT_EQ(descending.pop_max(), 256 - expected);
  }
  EXPECT_TRUE(ascending.empty());
  EXPECT_TRUE(descending.empty());
}

TEST(MinMaxHeap, SmallSizesKeepMinAndMax) {
  MinMaxHeap<int> heap;
  heap.push(5);
  EXPECT_EQ(heap.min(), 5);
  EXPECT_EQ(heap.max(), 5);
  heap.push(3);
  EXPECT_EQ(heap.min(), 3);
  EXPECT_EQ(heap.max(), 5);
  // Removes 5 and pushes 1, which must rise past 3 to become the new minimum.
  heap.replace_max(1);
  EXPECT_EQ(heap.min(), 1);
  EXPECT_EQ(heap.max(), 3);
  heap.push(9);
  EXPECT_EQ(heap.max(), 9);
  EXPECT_EQ(heap.pop_max(), 9);
  EXPECT_EQ(heap.pop_max(), 3);
  EXPECT_EQ(heap.pop_max(), 1);
  EXPECT_TRUE(heap.empty());
}

}  // namespace
}  // namespace lorpex
