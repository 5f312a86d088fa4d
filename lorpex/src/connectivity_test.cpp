#include "lorpex/src/connectivity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;

// The ids of an item's layer-0 list, ascending.
std::vector<std::uint32_t> ids(LayerMap& layer, std::uint32_t item) {
  std::vector<std::uint32_t> out = testing::listed_ids(layer, item);
  std::sort(out.begin(), out.end());
  return out;
}

void link(GraphBuildState& state, std::uint32_t from, const std::vector<std::uint32_t>& to) {
  std::vector<ScoredItem> pairs;
  for (std::uint32_t id : to) pairs.push_back({1.0f, id});
  state.layers[0]->replace(from, LayerLinks::from(pairs));
}

TEST(Connectivity, AnUnreachedItemIsLinkedFromItsNearestReachedNeighbour) {
  // A line 0 -> 1 -> 2 -> 3 entered at 0; 9 links to 2 and 3, but nothing links to 9.
  BuildFixture<> f(1);
  for (std::uint32_t id : {0u, 1u, 2u, 3u, 9u}) f.item(id, {static_cast<float>(id)});
  GraphBuildState& state = f.state(1);
  state.entry_points = {0};
  state.layers_hold_stored_links = true;
  link(state, 0, {1});
  link(state, 1, {2});
  link(state, 2, {3});
  link(state, 9, {2, 3});
  EXPECT_EQ(connect_unreached<Euclidean>(state, f.view(), f.stats), 0u);
  EXPECT_EQ(ids(*state.layers[0], 3), std::vector<std::uint32_t>{9});
  EXPECT_EQ(ids(*state.layers[0], 2), std::vector<std::uint32_t>{3});
}

TEST(Connectivity, AFullListGivesUpOnlyALinkThatAnotherListNames) {
  // Hub 0 links to 1..32 (a full list), each of which links back to 0 only; 40, at -1, links to 0.
  BuildFixture<> f(1);
  for (std::uint32_t id = 0; id <= 32; ++id) f.item(id, {static_cast<float>(id)});
  f.item(40, {-1.0f});
  GraphBuildState& state = f.state(1);
  state.entry_points = {0};
  state.layers_hold_stored_links = true;
  std::vector<std::uint32_t> spokes;
  for (std::uint32_t id = 1; id <= 32; ++id) spokes.push_back(id), link(state, id, {0});
  link(state, 0, spokes);
  link(state, 40, {0});
  EXPECT_EQ(connect_unreached<Euclidean>(state, f.view(), f.stats), 0u);
  EXPECT_EQ(ids(*state.layers[0], 0), spokes) << "every spoke hangs on the hub alone";
  EXPECT_EQ(ids(*state.layers[0], 1), (std::vector<std::uint32_t>{0, 40})) << "the nearest list with room";

  // Once 6 and 7 also link to 5 and to 30, the hub's farther one of those two gives way.
  link(state, 1, {0});
  link(state, 6, {0, 5, 30});
  link(state, 7, {0, 5, 30});
  EXPECT_EQ(connect_unreached<Euclidean>(state, f.view(), f.stats), 0u);
  std::vector<std::uint32_t> expected = spokes;
  std::erase(expected, 30u);
  expected.insert(expected.begin(), 40);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(*state.layers[0], 0), expected);
}

}  // namespace
}  // namespace lorpex
