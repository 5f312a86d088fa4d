#include "lorpex/src/neighbour_selection.h"

#include <gtest/gtest.h>

#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;
using testing::ids_of;

// Distances of the candidates to an item at the origin, under the (squared) Euclidean distance.
std::vector<ScoredItem> candidates_from_origin(BuildFixture<>& f, const std::vector<std::uint32_t>& ids) {
  std::vector<ScoredItem> out;
  for (std::uint32_t id : ids) {
    ItemNode node = *f.view().frozen_item(id);
    float d = 0;
    for (std::size_t i = 0; i < node.dimensions(); ++i) d += node.component(i) * node.component(i);
    out.push_back({d, id});
  }
  return out;
}

TEST(NeighbourSelection, KeepsAtMostTheLayersLimitOfDiverseCandidates) {
  // 40 mutually orthogonal candidates: each is farther from every other than from the origin.
  BuildFixture<> f(40);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 40; ++i) {
    std::vector<float> v(40, 0.0f);
    v[i] = 1.0f + 0.01f * static_cast<float>(i);
    f.item(i, v);
    ids.push_back(39 - i);
  }
  for (std::size_t level : {0u, 1u, 3u}) {
    auto chosen = select_neighbours<Euclidean>(candidates_from_origin(f, ids), level, f.view(), 1.0f);
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(chosen->size(), level == 0 ? 32u : 16u);
    for (std::uint32_t i = 0; i < chosen->size(); ++i) EXPECT_EQ((*chosen)[i].item, i) << "nearest first";
  }
}

TEST(NeighbourSelection, DropsCandidatesCoveredByANearerChoice) {
  BuildFixture<> f(2);
  // Ten copies of one point: the first (smallest id) covers the other nine.
  for (std::uint32_t i = 10; i < 20; ++i) f.item(i, {3, 4});
  // (1, 0) is chosen; (0.5, 1) is exactly as far from it (1.25) as from the origin: kept.
  // (2, 0.5) is nearer to (1, 0) (1.25) than to the origin (4.25): dropped.
  f.item(1, {1, 0});
  f.item(2, {0.5f, 1});
  f.item(3, {2, 0.5f});

  std::vector<std::uint32_t> copies{19, 12, 10, 15, 11, 13, 14, 16, 17, 18};
  auto same = select_neighbours<Euclidean>(candidates_from_origin(f, copies), 0, f.view(), 1.0f);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(ids_of(*same), std::vector<std::uint32_t>{10});

  auto mixed = select_neighbours<Euclidean>(candidates_from_origin(f, {3, 2, 1}), 0, f.view(), 1.0f);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(ids_of(*mixed), (std::vector<std::uint32_t>{1, 2}));
}

TEST(NeighbourSelection, ReadsNoVectorUntilASecondCandidateIsTested) {
  BuildFixture<> f(2);
  f.item(1, {1, 0});
  // Candidate 9 is not among the items: alone it is chosen without a read; behind another
  // candidate its vector is needed and the selection fails.
  auto alone = select_neighbours<Euclidean>({{2.0f, 9}}, 0, f.view(), 1.0f);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(ids_of(*alone), std::vector<std::uint32_t>{9});

  auto behind = select_neighbours<Euclidean>({{2.0f, 9}, {1.0f, 1}}, 0, f.view(), 1.0f);
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().text(), "Internal error: Item(9) is missing in index `0`");
}

}  // namespace
}  // namespace lorpex
