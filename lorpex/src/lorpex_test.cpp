/*
 * Exercises VectorIndex through its public interface, with each index in its own temporary
 * directory. The tests follow the cycle of storing items, building and reading, and check that
 * reads fail before the first build and after an unbuilt change. They also pin the order in which
 * input is refused, what survives a reopen, and that needs_build() agrees with the stored state
 * when writes race with builds. An index has to be destroyed before its directory is opened again.
 */
#include "lorpex/src/lorpex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "lorpex/src/testing/temp_env.h"
#include "lorpex/src/testing/vectors.h"

namespace lorpex {
namespace {

using testing::TempDirectory;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

VectorIndex open_index(const TempDirectory& dir, IndexSettings settings) {
  auto index = VectorIndex::open(dir.path(), settings);
  // There is no index to return after a failed open, so the failure is recorded and the process
  // stops.
  if (!index) {
    ADD_FAILURE() << "open failed";
    std::abort();
  }
  return std::move(*index);
}

// Returns a copy, since callers pass temporary results. With an error of another kind the
// expectation fails and std::get then throws, which ends the test.
template <class T>
IndexError index_error_of(const IndexResult<T>& result) {
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().template is<OperationError::Index>());
  return result.error().template as<OperationError::Index>().error;
}

TEST(VectorIndexTest, ItemsAreStoredBuiltSearchedAndCleared) {
  TempDirectory dir;
  VectorIndex index = open_index(dir, {.dimensions = 3, .metric = Metric::Euclidean});
  EXPECT_EQ(index.dimensions(), 3u);
  EXPECT_EQ(index.metric(), Metric::Euclidean);
  EXPECT_EQ(index.ef_construction(), 100u);
  EXPECT_EQ(index.ef_search(), 50u);
  EXPECT_EQ(VectorIndex::m(), 16u);
  EXPECT_EQ(VectorIndex::m0(), 32u);
  EXPECT_FALSE(index.needs_build());
  // A new index has nothing to build but no graph either, so reads report missing metadata
  // although needs_build() is false.
  EXPECT_TRUE(index_error_of(index.get_item(1)).is<IndexError::MissingMetadata>());

  ASSERT_TRUE(index.add_item(1, std::vector<float>{0, 0, 0}));
  // Id 2 occurs twice in the batch: its last vector wins, and together with item 1 the count is
  // three, not four.
  ASSERT_TRUE(index.add_items(std::vector<Item>{{2, {1, 0, 0}}, {3, {5, 5, 5}}, {2, {2, 0, 0}}}));
  EXPECT_TRUE(index.needs_build());
  EXPECT_EQ(index.count_items(), 3u);
  ASSERT_TRUE(index.build());
  EXPECT_FALSE(index.needs_build());

  auto info = index.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->items, 3u);
  EXPECT_FALSE(info->needs_build);
  EXPECT_EQ(info->settings.dimensions, 3u);
  EXPECT_EQ(index.get_item(2).value(), std::vector<float>({2, 0, 0})) << "a repeated id keeps its last vector";
  EXPECT_EQ(index.get_item(9).value(), std::nullopt);
  EXPECT_EQ(index.contains(3), true);
  EXPECT_EQ(index.contains(9), false);
  // Distances are squared: item 2 at (2, 0, 0) gives 4. A result of 1 would mean that its first
  // vector (1, 0, 0) had survived.
  EXPECT_EQ(index.search(std::vector<float>{0, 0, 0}, 2),
            (std::vector<SearchResult>{{1, 0.0f}, {2, 4.0f}}));
  // Asks for five but gets two, as the item itself is left out. Item 3 is at 3 * 25 = 75.
  EXPECT_EQ(index.search_by_item(1, 5), (std::vector<SearchResult>{{2, 4.0f}, {3, 75.0f}}));
  auto missing = index.search_by_item(9, 5);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<OperationError::ItemNotFound>());
  EXPECT_EQ(missing.error().as<OperationError::ItemNotFound>().item, 9u);

  EXPECT_EQ(index.delete_item(9), false);
  EXPECT_FALSE(index.needs_build()) << "deleting nothing changes nothing";
  EXPECT_EQ(index.delete_item(3), true);
  EXPECT_TRUE(index.needs_build());
  EXPECT_TRUE(index_error_of(index.search(std::vector<float>{0, 0, 0}, 1)).is<IndexError::NeedBuild>());

  ASSERT_TRUE(index.clear());
  EXPECT_FALSE(index.needs_build());
  EXPECT_EQ(index.count_items(), 0u);
  // The metadata went with the graph, so the read fails as on a new index and not with NeedBuild.
  EXPECT_TRUE(index_error_of(index.contains(1)).is<IndexError::MissingMetadata>());
}

TEST(VectorIndexTest, SearchesWithNoRoomFindNothing) {
  TempDirectory dir;
  VectorIndex index = open_index(dir, {.dimensions = 2, .metric = Metric::Cosine, .ef_search = 1});
  for (std::uint32_t id = 0; id < 40; ++id) {
    // Items lie on the unit circle 0.1 radians apart, from 0 to 3.9, so no two share a direction
    // and item 0 is exactly (1, 0).
    ASSERT_TRUE(index.add_item(id, std::vector<float>{std::cos(0.1f * id), std::sin(0.1f * id)}));
  }
  ASSERT_TRUE(index.build());
  // The candidate limit is max(ef, k), so with k = 0 these rounds cover both no candidates at all
  // and one candidate that k then cuts away.
  for (std::uint64_t ef : {0u, 1u}) {
    EXPECT_EQ(index.search(std::vector<float>{1, 0}, 0, ef), std::vector<SearchResult>{}) << ef;
    EXPECT_EQ(index.search_by_item(3, 0, ef), std::vector<SearchResult>{}) << ef;
  }
  // ef 0 with k 1 still searches with one candidate.
  EXPECT_EQ(index.search_by_item(0, 1, 0)->size(), 1u);
  // The query equals the vector of item 0, so even a walk with a single candidate has to end
  // there.
  EXPECT_EQ(index.search(std::vector<float>{1, 0}, 1, 0)->front().item, 0u);
}

// Every way a vector enters an index refuses the vectors that would poison its distances, after
// the length check and before anything is stored.
TEST(VectorIndexTest, VectorsThatPoisonDistancesAreRefusedEverywhere) {
  struct Case {
    Metric metric;
    std::vector<float> vector;
    std::optional<VectorFault> fault;
  };
  // The largest float is about 3.4e38, so the value becomes infinity.
  const float overflowed = static_cast<float>(1e39);  // as a client's 1e39 reads as f32
  // Negative zero counts as zero, while {0, NaN} is reported as non-finite and not as all zero.
  // The last case is accepted although 1e-30 squared underflows to 0 in a float: the rule looks at
  // the components, not at the norm.
  const Case cases[] = {
      {Metric::Cosine, {1, kNaN}, VectorFault::NonFinite},
      {Metric::Euclidean, {kInf, 1}, VectorFault::NonFinite},
      {Metric::Manhattan, {-kInf, 1}, VectorFault::NonFinite},
      {Metric::Euclidean, {overflowed, 0}, VectorFault::NonFinite},
      {Metric::Cosine, {0, -0.0f}, VectorFault::AllZeroCosine},
      {Metric::Cosine, {0, kNaN}, VectorFault::NonFinite},
      {Metric::Euclidean, {0, 0}, std::nullopt},
      {Metric::Manhattan, {0, 0}, std::nullopt},
      {Metric::Cosine, {1e-30f, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << metric_name(c.metric) << " " << c.vector[0] << "," << c.vector[1]);
    EXPECT_EQ(find_vector_fault(c.metric, c.vector), c.fault);
    TempDirectory dir;
    VectorIndex index = open_index(dir, {.dimensions = 2, .metric = c.metric});
    // A vector valid for all three metrics, built at once, so that the search below has a graph
    // and needs_build() is false before the refusals.
    ASSERT_TRUE(index.add_item(1, std::vector<float>{1, 1}));
    ASSERT_TRUE(index.build());
    // Generic because the calls return different result types. A failed ASSERT leaves only this
    // lambda, not the test.
    auto expect_refused = [&](const auto& result) {
      if (!c.fault) {
        EXPECT_TRUE(result.has_value());
        return;
      }
      ASSERT_FALSE(result.has_value());
      ASSERT_TRUE(result.error().template is<OperationError::InvalidVector>());
      EXPECT_EQ(result.error().template as<OperationError::InvalidVector>().fault, *c.fault);
    };
    // The search has to come first: in the accepted cases the adds below leave changes waiting for
    // a build, and a search would then be refused.
    expect_refused(index.search(c.vector, 1));
    // Item 2 is valid and precedes the bad one, so the count of 1 below shows that the whole batch
    // is checked before anything is stored.
    expect_refused(index.add_items(std::vector<Item>{{2, {1, 2}}, {3, c.vector}}));
    expect_refused(index.add_item(4, c.vector));
    if (c.fault) {
      EXPECT_FALSE(index.needs_build()) << "a refused vector stores nothing";
      EXPECT_EQ(index.count_items(), 1u);
    }
  }
}

TEST(VectorIndexTest, TheLengthIsCheckedBeforeTheComponents) {
  TempDirectory dir;
  VectorIndex index = open_index(dir, {.dimensions = 3});
  // Both inputs break two rules at once. The first vector is short and holds a NaN. In the batch,
  // item 1 is all zero under the default cosine metric, yet the short item 2 is reported, because
  // all lengths are checked before any components.
  for (const auto& result : {index.add_item(1, std::vector<float>{kNaN, 1}),
                             index.add_items(std::vector<Item>{{1, {0, 0, 0}}, {2, {1, 2}}})}) {
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<OperationError::DimensionMismatch>());
    EXPECT_EQ(result.error().as<OperationError::DimensionMismatch>().expected, 3u);
    EXPECT_EQ(result.error().as<OperationError::DimensionMismatch>().got, 2u);
  }
  auto query = index.search(std::vector<float>{0, 0, 0, 0}, 1);
  ASSERT_FALSE(query.has_value());
  EXPECT_TRUE(query.error().is<OperationError::DimensionMismatch>());
}

TEST(VectorIndexTest, OpeningRefusesWhatNoIndexCanHoldAndASecondOpen) {
  TempDirectory dir;
  EXPECT_EQ(index_error_of(VectorIndex::open(dir.path(), {.dimensions = 0})).text(),
            "Invalid vector dimensions. An index needs at least one");
  // 2^32 is one more than the largest allowed number of dimensions, 4294967295.
  EXPECT_TRUE(index_error_of(VectorIndex::open(dir.path(), {.dimensions = std::size_t{1} << 32}))
                  .is<IndexError::UnsupportedDimensions>());
  // This open succeeds only if the two refused ones above left no environment open on the
  // directory.
  VectorIndex first = open_index(dir, {.dimensions = 2});
  auto second = VectorIndex::open(dir.path(), {.dimensions = 2});
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(second.error().is<OperationError::Database>());
  EXPECT_EQ(second.error().as<OperationError::Database>().error.kind(), LmdbError::Kind::EnvironmentAlreadyOpen);

  TempDirectory absent;
  std::filesystem::remove(absent.path());
  auto opened = VectorIndex::open(absent.path(), {.dimensions = 2});
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is<OperationError::Database>());
}

TEST(VectorIndexTest, AReopenedIndexKeepsItsItemsAndItsPendingChanges) {
  TempDirectory dir;
  {
    VectorIndex index = open_index(dir, {.dimensions = 2, .metric = Metric::Manhattan});
    ASSERT_TRUE(index.add_item(1, std::vector<float>{1, 2}));
    ASSERT_TRUE(index.build());
    // Added after the build and never built here, so the pending change has to reach the next open
    // through the stored records.
    ASSERT_TRUE(index.add_item(2, std::vector<float>{3, 4}));
  }
  {
    VectorIndex index = open_index(dir, {.dimensions = 2, .metric = Metric::Manhattan});
    EXPECT_TRUE(index.needs_build()) << "item 2 waits for a build";
    EXPECT_EQ(index.count_items(), 2u);
    ASSERT_TRUE(index.build());
  }
  // The third open finds the build of the second one committed, so nothing is pending and item 2
  // can be found.
  VectorIndex index = open_index(dir, {.dimensions = 2, .metric = Metric::Manhattan});
  EXPECT_FALSE(index.needs_build());
  EXPECT_EQ(index.search(std::vector<float>{3, 4}, 1), (std::vector<SearchResult>{{2, 0.0f}}));
}

// A write racing with a build: whichever commits last, needs_build() ends true exactly when a
// change is left for the next build (the reader then refuses the graph).
TEST(VectorIndexTest, NeedsBuildFollowsTheLastCommitOfRacingWritesAndBuilds) {
  TempDirectory dir;
  VectorIndex index = open_index(dir, {.dimensions = 4, .metric = Metric::Euclidean, .ef_construction = 8});
  auto vectors = testing::uniform_vectors(32, 4, 5);
  // Items 0 and 1 are never touched by the writer, which uses ids 2 to 31, so contains(0) below
  // depends only on the state of the graph.
  ASSERT_TRUE(index.add_items(std::vector<Item>{{0, vectors[0]}, {1, vectors[1]}}));
  for (std::uint32_t round = 0; round < 100; ++round) {
    std::thread writer([&] {
      if (round % 4 == 3) {
        // Names the id that the next round adds. In the first 30 rounds it is not stored yet
        // (round 3 names id 6), so nothing changes; later it is a real deletion (round 31 removes
        // id 4, added in round 2). The assertion accepts both, as it tests for an error and not
        // for the returned bool.
        ASSERT_TRUE(index.delete_item(2 + (round + 1) % 30));
      } else {
        ASSERT_TRUE(index.add_item(2 + round % 30, vectors[2 + round % 30]));
      }
    });
    std::thread builder([&] { ASSERT_TRUE(index.build()); });
    // Both threads use round by reference and the index itself, so they must end before the checks
    // and the next round.
    writer.join();
    builder.join();
    auto read = index.contains(0);
    // Only NeedBuild counts as pending. Any other error leaves both flags false and fails the
    // assertion below.
    const bool pending = !read && read.error().is<OperationError::Index>() &&
                         read.error().as<OperationError::Index>().error.is<IndexError::NeedBuild>();
    ASSERT_TRUE(read || pending);
    // Compares the flag kept by the index with what a read finds in storage. A change committed
    // after the build must leave both true; one committed before it is part of the graph and
    // leaves both false.
    ASSERT_EQ(index.needs_build(), pending) << "round " << round;
  }
}

}  // namespace
}  // namespace lorpex
