/*
 * Exercises the flat offset map first with single calls whose answers are known, then with a long
 * random mix of calls mirrored on an ordered map. Sizes are compared after each step and full
 * contents at intervals, so a lost, duplicated or misplaced entry shows up near the step that
 * caused it. Shared pointers as values make moves visible, because a moved-from slot holds null.
 */
#include "zelk/src/tree_store/page_store/offset_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace zelk {
namespace {

using Map = OffsetMap<std::shared_ptr<int>>;

std::map<std::uint64_t, int> contents(const Map& map) {
  std::map<std::uint64_t, int> seen;
  map.for_each([&](std::uint64_t key, const std::shared_ptr<int>& value) { seen.emplace(key, *value); });
  return seen;
}

TEST(OffsetMap, AssignFindTake) {
  Map map;
  // No slots are allocated yet; lookups must return on the zero size before they touch the array.
  EXPECT_EQ(map.find(4096), nullptr);
  EXPECT_FALSE(map.take(4096).has_value());
  // A new key answers a default value, which is null for a shared pointer.
  EXPECT_EQ(map.assign(4096, std::make_shared<int>(1)), nullptr);
  const auto replaced = map.assign(4096, std::make_shared<int>(2));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced, 1);
  EXPECT_EQ(map.size(), 1u);
  ASSERT_NE(map.find(4096), nullptr);
  EXPECT_EQ(**map.find(4096), 2);
  EXPECT_EQ(**map.take(4096), 2);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(4096), nullptr);
}

// Random page offsets in a small range, so that probe runs meet, wrap around
// the end of the slots and are cut by removals, against std::map.
TEST(OffsetMap, FollowsAnOrderedMap) {
  Map map;
  std::map<std::uint64_t, int> model;
  // The fixed seed repeats the same sequence on each run, so a reported step can be reproduced.
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t key = (rng() % 300) * 4096;
    const int value = step;
    // Assigns are twice as likely as takes, so a key tends to be present about two thirds of the
    // time.
    switch (rng() % 4) {
      case 0:
      case 1:
        map.assign(key, std::make_shared<int>(value));
        model[key] = value;
        break;
      case 2: {
        const auto taken = map.take(key);
        const auto found = model.find(key);
        ASSERT_EQ(taken.has_value(), found != model.end()) << "step " << step;
        if (taken) {
          EXPECT_EQ(**taken, found->second);
          model.erase(found);
        }
        break;
      }
      default: {
        const auto* found = map.find(key);
        ASSERT_EQ(found != nullptr, model.contains(key)) << "step " << step;
        if (found) {
          EXPECT_EQ(**found, model[key]);
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
    if (step % 5000 == 4999) {
      // Drops the offsets of every third page, including offset 0, in one sweep that shifts slots
      // while it walks them.
      map.erase_if([](std::uint64_t key, const std::shared_ptr<int>&) { return key % (3 * 4096) == 0; });
      std::erase_if(model, [](const auto& entry) { return entry.first % (3 * 4096) == 0; });
      ASSERT_EQ(contents(map), model);
    }
  }
  EXPECT_EQ(contents(map), model);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(contents(map).empty());
  // The map must take entries again after clear(), and 0 is an ordinary key because empty slots
  // are marked with all ones.
  map.assign(0, std::make_shared<int>(7));
  EXPECT_EQ(contents(map), (std::map<std::uint64_t, int>{{0, 7}}));
}

}  // namespace
}  // namespace zelk
