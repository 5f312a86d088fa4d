/*
 * Runs the insertion with Euclidean distance over points on a line and checks the recorded links,
 * the counters and the errors. Each test prepares the shared fixture's state, including its entry
 * points, before it calls insert.
 */
#include "lorpex/src/parallel_insert.h"

#include <gtest/gtest.h>

#include "lorpex/src/link_update.h"
#include "lorpex/src/testing/build_fixture.h"

namespace lorpex {
namespace {

using testing::BuildFixture;

// Items 0..n-1 on a line at their id, nothing stored yet; item 0 is the entry point at level 0.
class ParallelInsert : public ::testing::Test {
 protected:
  explicit ParallelInsert() : f(1) {
    for (std::uint32_t i = 0; i < 64; ++i) f.item(i, {static_cast<float>(i)});
  }
  std::expected<void, IndexError> insert(const std::vector<InsertRecord>& records) {
    return insert_items<Euclidean>(f.state(), records, f.view(), f.stats, counter);
  }
  BuildFixture<> f;
  std::atomic<std::uint64_t> counter{0};
};

TEST_F(ParallelInsert, LinksEveryItemInBothDirections) {
  GraphBuildState& state = f.state(1);
  state.entry_points = {0};
  std::vector<InsertRecord> records;
  for (std::uint32_t i = 0; i < 64; ++i) records.push_back({i, 0});
  ASSERT_TRUE(insert(records).has_value());
  EXPECT_EQ(counter.load(), 64u);
  // Starts at 1, leaving out item 0, which is the entry point of the whole batch.
  for (std::uint32_t i = 1; i < 64; ++i) {
    auto links = state.layers[0]->snapshot(i);
    ASSERT_TRUE(links.has_value());
    EXPECT_GT(links->count, 0) << "item " << i << " got links";
  }
  EXPECT_GT(f.stats.n_links_added.load(), 0u);
  // Links are counted in pairs, one for each direction, so the total is even.
  EXPECT_EQ(f.stats.n_links_added.load() % 2, 0u);
}

TEST_F(ParallelInsert, DescendsThroughHigherLayersOnlyLinkingItsOwn) {
  GraphBuildState& state = f.state(3);
  state.max_level = 2;
  state.entry_points = {0};
  // Item 0 has to be present on layers 2 and 1 for the descent to pass through it.
  add_to_layers(state.layers, 0, 2);
  ASSERT_TRUE(insert({{5, 0}}).has_value());
  // Item 0 is the only other item in the graph, so item 5 gets one neighbour, which makes two
  // links in the total below.
  EXPECT_EQ(state.layers[0]->snapshot(5)->count, 1);
  EXPECT_FALSE(state.layers[1]->snapshot(5).has_value());
  EXPECT_EQ(f.stats.n_links_added.load(), 2u);
}

TEST_F(ParallelInsert, FailuresStopTheStage) {
  GraphBuildState& state = f.state(1);
  state.entry_points = {0};
  EXPECT_TRUE(insert({}).has_value());

  // The fixture defines items 0 to 63, so looking up item 100 fails before any walk.
  auto missing = insert({{100, 0}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Internal error: Item(100) is missing in index `0`");

  // One of the two records takes 10,000, a multiple of the interval, whichever task runs first.
  counter = 10000;  // the next item takes a count at which the callback is asked
  state.cancel = [] { return true; };
  auto cancelled = insert({{1, 0}, {2, 0}});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is<IndexError::BuildCancelled>());
}

}  // namespace
}  // namespace lorpex
