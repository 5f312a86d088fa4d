#include "lorpex/src/repair.h"

#include <gtest/gtest.h>

#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;

std::vector<ScoredItem> pairs(LayerMap& layer, std::uint32_t item) {
  auto links = layer.snapshot(item);
  if (!links) return {};
  return {links->links().begin(), links->links().end()};
}

std::expected<void, IndexError> repair(BuildFixture<>& f, GraphBuildState& state, const Bitmap& to_delete) {
  std::atomic<std::uint64_t> counter{0};
  return repair_links<Euclidean>(state, iter_frozen_links(f.view(), state), to_delete, f.view(), counter);
}

TEST(Repair, BridgesRemovedNeighboursAndDropsTheirLists) {
  // A (1) linked to removed D (4); D linked to A, B (2) and C (3).
  BuildFixture<> f(1);
  for (std::uint32_t id : {1u, 2u, 3u, 5u}) f.item(id, {static_cast<float>(id)});
  f.links(1, 0, {4, 5});
  f.links(4, 0, {1, 2, 3});
  GraphBuildState& state = f.state(1);
  state.layers[0]->replace(1, LayerLinks::from(std::vector<ScoredItem>{{16.0f, 5}}));  // this build's

  Bitmap to_delete;
  to_delete.add(4);
  ASSERT_TRUE(repair(f, state, to_delete).has_value());
  // Candidates in ascending id order at distance 0 (A itself included), then this build's links.
  EXPECT_EQ(pairs(*state.layers[0], 1),
            (std::vector<ScoredItem>{{0, 1}, {0, 2}, {0, 3}, {0, 5}, {16.0f, 5}}));
  EXPECT_FALSE(state.layers[0]->snapshot(4).has_value()) << "a removed item's list is not carried";
}

TEST(Repair, OverfullListsAreReselectedByDistance) {
  // Item 0 at the origin; 10 stored neighbours and 7 links of this build on layer 1 (17 > 16),
  // each neighbour on its own axis so that all pass the diversity test.
  BuildFixture<> f(17);
  f.item(0, std::vector<float>(17, 0.0f));
  std::vector<std::uint32_t> stored;
  for (std::uint32_t i = 1; i <= 17; ++i) {
    std::vector<float> v(17, 0.0f);
    v[i - 1] = static_cast<float>(i);
    f.item(i, v);
    if (i <= 10) stored.push_back(i);
  }
  f.links(0, 1, stored);
  GraphBuildState& state = f.state(1);
  std::vector<ScoredItem> added;
  for (std::uint32_t i = 11; i <= 17; ++i) added.push_back({static_cast<float>(i * i), i});
  ASSERT_TRUE(repair(f, state, Bitmap()).has_value());
  ASSERT_EQ(state.layers.size(), 2u) << "the stored layer 1 gets its map";

  state.layers[1]->replace(0, LayerLinks::from(added));
  ASSERT_TRUE(repair(f, state, Bitmap()).has_value());
  auto chosen = pairs(*state.layers[1], 0);
  ASSERT_EQ(chosen.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(chosen[i].item, i + 1);
    EXPECT_EQ(chosen[i].distance, static_cast<float>((i + 1) * (i + 1))) << "distances computed";
  }
}

TEST(Repair, FailuresOfTheStage) {
  BuildFixture<> f(1);
  f.item(1, {1});
  f.links(1, 0, {1});
  GraphBuildState& state = f.state(1);
  state.cancel = [] { return true; };
  auto cancelled = repair(f, state, Bitmap());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is<IndexError::BuildCancelled>());

  BuildFixture<> empty(1);
  EXPECT_TRUE(repair(empty, empty.state(1), Bitmap()).has_value()) << "no stored links: nothing to do";
}

}  // namespace
}  // namespace lorpex
