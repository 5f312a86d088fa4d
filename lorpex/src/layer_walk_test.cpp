/*
 * Checks walk_layer on small one-dimensional graphs whose nearest items can be worked out by hand.
 * The fixture-based tests walk a stored chain of ten items and cover the entry point rules; the
 * last test builds its own graph, where stored and in-memory links overlap and one link leads to a
 * removed item.
 */
#include "lorpex/src/layer_walk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;

// Only element 0 of a walk's result has a fixed place, so the pairs are sorted before a whole list
// is compared.
std::vector<ScoredItem> sorted(std::vector<ScoredItem> pairs) {
  std::sort(pairs.begin(), pairs.end(), pair_less);
  return pairs;
}

// Items on a line at their id; stored links form a chain 0-1-2-...-9 on layer 0.
class LayerWalk : public ::testing::Test {
 protected:
  LayerWalk() : f(1) {
    for (std::uint32_t i = 0; i < 10; ++i) f.item(i, {static_cast<float>(i)});
    for (std::uint32_t i = 0; i < 10; ++i) {
      std::vector<std::uint32_t> next;
      // The two ends of the chain get one link each, the items between them two, so every item can
      // be reached from any other.
      if (i > 0) next.push_back(i - 1);
      if (i < 9) next.push_back(i + 1);
      f.links(i, 0, next);
    }
  }
  std::expected<std::vector<ScoredItem>, IndexError> walk(float at, std::vector<std::uint32_t> eps,
                                                          std::uint64_t ef) {
    const std::vector<float> q{at};
    return walk_layer<Euclidean>(f.state(), ItemNode{0.0f, float_bytes(q)}, eps, 0, ef, f.view(), f.stats);
  }
  BuildFixture<> f;
};

TEST_F(LayerWalk, FollowsStoredLinksToTheNearestItems) {
  auto found = walk(8.2f, {0}, 3);
  ASSERT_TRUE(found.has_value());
  // The walk has to climb the chain from 0. Seen from 8.2, item 8 is 0.2 away, 9 is 0.8 and 7 is
  // 1.2, which gives this order.
  EXPECT_EQ(testing::ids_of(sorted(*found)), (std::vector<std::uint32_t>{8, 9, 7}));
  EXPECT_EQ((*found)[0].item, 8u) << "element 0 is the nearest";
}

TEST_F(LayerWalk, EntryPointsEdgeCases) {
  // With nothing to expand the loop never starts, so the maximum of the empty result heap is not
  // read.
  auto none = walk(3, {}, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Item 4 exists, but the walk does not go on from it alone once 42 proves missing.
  auto missing = walk(3, {4, 42}, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Internal error: Item(42) is missing in index `0`");

  // Every entry point stays among the results, even beyond ef; element 0 is still the nearest.
  auto three = walk(5, {0, 9, 6}, 1);
  ASSERT_TRUE(three.has_value());
  EXPECT_GE(three->size(), 3u);
  // Item 5 is not an entry point: the walk expands 6 first, the nearest of the three, and finds 5
  // through its stored link.
  EXPECT_EQ((*three)[0].item, 5u);
}

TEST(LayerWalkLinks, SkipsRemovedNeighboursAndJoinsStoredAndInMemoryLinks) {
  BuildFixture<> f(1);
  f.item(1, {1});
  f.item(3, {3});
  f.item(4, {4});
  f.links(1, 0, {2, 3});  // 2 was removed since the stored build
  f.links(3, 0, {});
  GraphBuildState& state = f.state();
  // The 9.0 distances are deliberately unlike the real ones. The walk takes only the ids from a
  // list and measures again, so from 4 the order is 4, 3, 1 rather than a tie between 3 and 4.
  state.layers[0]->replace(1, LayerLinks::from(std::vector<ScoredItem>{{9.0f, 3}, {9.0f, 4}}));

  const std::vector<float> q{4};
  auto found = walk_layer<Euclidean>(state, ItemNode{0.0f, float_bytes(q)},
                                     std::vector<std::uint32_t>{1}, 0, 10, f.view(), f.stats);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(testing::ids_of(sorted(*found)), (std::vector<std::uint32_t>{4, 3, 1}))
      << "3 listed twice is visited once; 2 is skipped";
  // Items 1 and 3 have stored lists (3's is empty); 4 has none.
  EXPECT_EQ(f.stats.lmdb_hits.load(), 2u);
  EXPECT_TRUE(state.layers[0]->snapshot(4).has_value()) << "a walked item gets an empty entry";
}

}  // namespace
}  // namespace lorpex
