/*
 * Checks how link lists grow, fill up and get replaced. Vectors are laid out so that the distances
 * are simple squares and the outcome of a full list's choice is known beforehand. The remaining
 * tests cover ignored links, lists without distances, existing entries and several threads linking
 * to one item.
 */
#include "lorpex/src/link_update.h"

#include <gtest/gtest.h>

#include <thread>

#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;

std::vector<std::uint32_t> ids(LayerMap& layer, std::uint32_t item) { return testing::listed_ids(layer, item); }

TEST(LinkUpdate, IgnoresSelfLinksAndMissingLayersAndKeepsDuplicates) {
  BuildFixture<> f(1);
  f.item(1, {1});
  GraphBuildState& state = f.state(2);
  record_link<Euclidean>(state, 1, 1, 0, f.view(), 0.0f);
  // A self link returns before the layer is touched, so not even an empty entry appears.
  EXPECT_FALSE(state.layers[0]->snapshot(1).has_value());
  record_link<Euclidean>(state, 1, 2, 5, f.view(), 1.0f);
  EXPECT_EQ(state.layers.size(), 2u);

  // Item 2 has no vector here. That does no harm, because a list below its limit is extended
  // without looking at any vector.
  record_link<Euclidean>(state, 1, 2, 1, f.view(), 1.0f);
  record_link<Euclidean>(state, 1, 2, 1, f.view(), 1.0f);
  EXPECT_EQ(ids(*state.layers[1], 1), (std::vector<std::uint32_t>{2, 2}));
}

TEST(LinkUpdate, AFullListChoosesAmongItsLinksAndTheNewOne) {
  for (std::size_t level : {0u, 1u}) {
    // The limits are written out instead of taken from layer_limit, so changing them there makes
    // this test fail.
    const std::size_t limit = level == 0 ? 32 : 16;
    // Item 0 at the origin of a space where every other item lies on its own axis, so all pass
    // the diversity test and the choice keeps the nearest `limit`, in ascending order.
    BuildFixture<> f(41);
    for (std::uint32_t i = 0; i <= 40; ++i) {
      std::vector<float> v(41, 0.0f);
      // Item i lies i away from the origin on axis i - 1, so its squared distance to item 0 is i *
      // i, for example 9 for item 3. Items i and j are i * i + j * j apart, farther than either is
      // from item 0.
      if (i > 0) v[i - 1] = static_cast<float>(i);
      f.item(i, v);
    }
    // Items 1 to 40 use components 0 to 39, which leaves the last axis free for item 41 at squared
    // distance 0.25.
    std::vector<float> nearest(41, 0.0f);
    nearest[40] = 0.5f;
    f.item(41, nearest);
    GraphBuildState& state = f.state(2);
    std::vector<std::uint32_t> arrival;
    // Added farthest first, so that arrival order and distance order are opposites and the checks
    // can tell them apart. Exactly `limit` links fill the list without a choice being made.
    for (std::uint32_t i = static_cast<std::uint32_t>(limit); i >= 1; --i) {
      record_link<Euclidean>(state, 0, i, level, f.view(), static_cast<float>(i * i));
      arrival.push_back(i);
    }
    EXPECT_EQ(ids(*state.layers[level], 0), arrival) << "appended in arrival order";
    // This is one link too many: 1600 loses to the farthest link held, 1024 on layer 0 or 256 on
    // layer 1. The list still changes, since the choice puts it in ascending order.
    record_link<Euclidean>(state, 0, 40, level, f.view(), 1600.0f);
    std::vector<std::uint32_t> ascending(arrival.rbegin(), arrival.rend());
    EXPECT_EQ(ids(*state.layers[level], 0), ascending) << "a farther new link loses";
    record_link<Euclidean>(state, 0, 41, level, f.view(), 0.25f);
    // The back of the ascending list is its farthest item, 32 or 16, which gives way to 41.
    ascending.pop_back();
    ascending.insert(ascending.begin(), 41);
    EXPECT_EQ(ids(*state.layers[level], 0), ascending) << "a nearer new link takes the farthest one's place";
  }
}

// A list carried over from the stored graph holds no distances; they are measured before a
// choice among its links and the new one.
TEST(LinkUpdate, AFullListWithoutDistancesIsMeasuredFirst) {
  BuildFixture<> f(33);
  for (std::uint32_t i = 0; i <= 33; ++i) {
    std::vector<float> v(33, 0.0f);
    if (i > 0) v[i - 1] = static_cast<float>(i);
    f.item(i, v);
  }
  GraphBuildState& state = f.state(1);
  std::vector<ScoredItem> stored;
  // Items 2 to 33 make 32 links, a full list on layer 0. Taken at face value, the 0.0 distances
  // would make item 1, at 1.0, the farthest and drop it.
  for (std::uint32_t i = 2; i <= 33; ++i) stored.push_back({0.0f, i});
  state.layers[0]->replace(0, LayerLinks::from(stored, /*distances_known=*/false));
  record_link<Euclidean>(state, 0, 1, 0, f.view(), 1.0f);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 1; i <= 32; ++i) expected.push_back(i);
  EXPECT_EQ(ids(*state.layers[0], 0), expected) << "item 1 is nearest, 33 farthest";
  // The chosen list carries real distances, so the next choice need not measure them again.
  EXPECT_TRUE(state.layers[0]->snapshot(0)->distances_known);
}

TEST(LinkUpdate, AddToLayersKeepsExistingEntries) {
  BuildFixture<> f(1);
  f.item(1, {1});
  GraphBuildState& state = f.state(2);
  record_link<Euclidean>(state, 1, 7, 0, f.view(), 1.0f);
  // Level 4 is above both layers: layer 0 keeps its link to 7, layer 1 gets an empty entry and no
  // layer is added.
  add_to_layers(state.layers, 1, 4);
  EXPECT_EQ(ids(*state.layers[0], 1), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(state.layers[1]->snapshot(1).has_value());
  EXPECT_EQ(state.layers.size(), 2u);
}

TEST(LinkUpdate, ConcurrentLinksToOneItemAreAllKept) {
  BuildFixture<> f(1);
  f.item(0, {0});
  GraphBuildState& state = f.state(1);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t links items 1 + 8t to 8 + 8t, so the four cover 1 to 32 without overlap. That
      // just reaches the limit of layer 0, so no choice drops a link and a missing id means a lost
      // update.
      for (std::uint32_t i = 0; i < 8; ++i) record_link<Euclidean>(state, 0, 1 + t * 8 + i, 0, f.view(), 1.0f);
    });
  }
  for (auto& t : threads) t.join();
  auto links = ids(*state.layers[0], 0);
  // The threads interleave freely, so only the set of ids is fixed, not their order.
  std::sort(links.begin(), links.end());
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 1; i <= 32; ++i) expected.push_back(i);
  EXPECT_EQ(links, expected);
}

}  // namespace
}  // namespace lorpex
