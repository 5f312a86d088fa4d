/*
 * Exercises index building end to end: items are written to a temporary environment, a build with
 * a seeded random source runs over them, and the stored links, the metadata and the search results
 * are then checked. BuiltIndex carries most tests; its helpers each open their own transaction, so
 * a step sees what the earlier ones committed. Correctness is judged in three ways: by the
 * structure of the link records, by a brute-force scan with the same distance, and by searching
 * for an item's own vector. The larger tests repeat rounds of deleting, adding or replacing items,
 * with a build after each round. The last test checks the random level draw by itself.
 */
#include "lorpex/src/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "lorpex/src/metadata.h"
#include "lorpex/src/prefix_iter.h"
#include "lorpex/src/reader.h"
#include "lorpex/src/search.h"
#include "lorpex/src/testing/hand_graph.h"
#include "lorpex/src/testing/temp_env.h"
#include "lorpex/src/testing/vectors.h"
#include "lorpex/src/writer.h"

namespace lorpex {
namespace {

using testing::TempEnvironment;

// The generator is held by a shared_ptr, so copies of the lambda continue one sequence instead of
// each restarting from the seed.
IndexBuilder seeded_builder(std::uint32_t seed, std::size_t ef_construction = 100) {
  auto rng = std::make_shared<std::mt19937>(seed);
  IndexBuilder builder;
  builder.random = [rng] { return static_cast<std::uint32_t>((*rng)()); };
  builder.ef_construction = ef_construction;
  return builder;
}

// An index in a temporary environment, written and built through the writer.
template <class D>
class BuiltIndex {
 public:
  explicit BuiltIndex(std::size_t dimensions) : writer_(env_.db(), dimensions) {}

  // One committed transaction per item. ASSERT_TRUE returns only from this helper, so a failed
  // write marks the test as failed while the test body carries on.
  void add(std::uint32_t id, const std::vector<float>& v) {
    WriteTxn txn = env_.write();
    ASSERT_TRUE(writer_.add_item(txn, id, v).has_value());
    ASSERT_TRUE(txn.commit().has_value());
  }
  void del(std::uint32_t id) {
    WriteTxn txn = env_.write();
    ASSERT_TRUE(writer_.del_item(txn, id).has_value());
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Adds (or replaces) the items of `ids`, the one of id i with vectors[i], in one transaction.
  void add_all(const std::vector<std::vector<float>>& vectors, const std::vector<std::uint32_t>& ids) {
    WriteTxn txn = env_.write();
    for (std::uint32_t id : ids) ASSERT_TRUE(writer_.add_item(txn, id, vectors[id]).has_value());
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Adds every vector, numbered from 0, and builds; returns the ids.
  std::vector<std::uint32_t> add_and_build(const std::vector<std::vector<float>>& vectors, std::uint32_t seed) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id < vectors.size(); ++id) ids.push_back(id);
    add_all(vectors, ids);
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void.
    EXPECT_TRUE(build(seeded_builder(seed)).has_value());
    return ids;
  }
  void del_all(const std::vector<std::uint32_t>& ids) {
    WriteTxn txn = env_.write();
    for (std::uint32_t id : ids) ASSERT_TRUE(writer_.del_item(txn, id).has_value());
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Commits on success and aborts on failure, as the build command does.
  std::expected<void, IndexError> build(IndexBuilder builder) {
    WriteTxn txn = env_.write();
    auto built = writer_.build(txn, builder);
    if (built) {
      EXPECT_TRUE(txn.commit().has_value());
    }
    return built;
  }

  struct LinkRecordView {
    std::uint32_t item;
    std::uint8_t layer;
    std::vector<std::uint32_t> links;
  };
  // Collects the links records of index 0 on every layer. The ids are copied into vectors, so the
  // result stays usable after the read transaction ends.
  std::vector<LinkRecordView> links() const {
    ReadTxn txn = env_.read();
    auto iter = iter_index_mode_prefix(txn, env_.db(), 0, NodeMode::Links);
    std::vector<LinkRecordView> out;
    while (true) {
      auto record = iter->next_node();
      EXPECT_TRUE(record.has_value());
      // Stops at the end of the range and also at a record that fails to decode; the EXPECT above
      // has already reported the latter.
      if (!record || !*record) break;
      out.push_back({(*record)->first.item, (*record)->first.layer,
                     bitmap_ids(std::get<LinksNode>((*record)->second).links)});
    }
    return out;
  }
  // Holds no value as long as no build has committed metadata, which is how the cancellation test
  // sees that nothing was written.
  std::optional<IndexMetadata> metadata() const {
    ReadTxn txn = env_.read();
    auto metadata = get_index_metadata(txn, env_.db(), 0);
    EXPECT_TRUE(metadata.has_value());
    return std::move(*metadata);
  }
  // Counts the Updated records of index 0. Adding an item leaves one, and a committed build clears
  // them, so zero means that no change is waiting.
  std::size_t marker_count() const {
    ReadTxn txn = env_.read();
    auto iter = iter_index_mode_prefix(txn, env_.db(), 0, NodeMode::Updated);
    std::size_t n = 0;
    while (true) {
      auto record = iter->next();
      if (!record || !*record) return n;
      ++n;
    }
  }
  // Opens a new reader for each query, so a search sees the latest committed build. That is costly
  // for thousands of queries, which is why unfindable keeps one reader per thread instead.
  std::vector<SearchResult> search(const std::vector<float>& query, std::size_t k,
                                   std::size_t ef_search = 64) const {
    ReadTxn txn = env_.read();
    auto reader = IndexReader<D>::open(txn, env_.db());
    EXPECT_TRUE(reader.has_value()) << reader.error().text();
    auto found = search_reader<D>(*reader, txn, query, k, ef_search);
    EXPECT_TRUE(found.has_value());
    return std::move(*found);
  }

  // Must stay declared before writer_: the constructor passes env_.db() to the writer, and members
  // are initialised in declaration order and destroyed in reverse.
  TempEnvironment env_;
  IndexWriter<D> writer_;
};

// Links of a built graph: no record of a removed item, no link to one, and within the limits.
void expect_graph_over(const std::vector<BuiltIndex<Euclidean>::LinkRecordView>& links,
                       const std::set<std::uint32_t>& present) {
  for (const auto& record : links) {
    EXPECT_TRUE(present.contains(record.item)) << "links of removed item " << record.item;
    // Layer 0 may hold twice as many links per item as the layers above it, 32 against 16.
    EXPECT_LE(record.links.size(), record.layer == 0 ? 32u : 16u);
    for (std::uint32_t id : record.links) {
      EXPECT_TRUE(present.contains(id)) << "item " << record.item << " layer "
                                        << int{record.layer} << " links to removed item " << id;
    }
  }
}

TEST(IndexBuild, EmptyIndexWritesMetadataWithoutItemsOrLinks) {
  BuiltIndex<Cosine> index(3);
  ASSERT_TRUE(index.build(seeded_builder(1)).has_value());
  auto metadata = index.metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->distance, "cosine");
  EXPECT_EQ(metadata->dimensions, 3u);
  EXPECT_TRUE(metadata->items.isEmpty());
  EXPECT_TRUE(metadata->entry_points().empty());
  EXPECT_EQ(metadata->max_level, 0);
  EXPECT_TRUE(index.links().empty());
  {
    ReadTxn txn = index.env_.read();
    auto version = get_index_version(txn, index.env_.db(), 0);
    // The outer check covers the read itself, the inner one whether a version is stored at all.
    ASSERT_TRUE(version.has_value() && version->has_value());
    EXPECT_EQ(**version, (Version{0, 1, 2}));
  }
  // Searching a graph with no entry point must give an empty result and not an error, even though
  // five results are asked for.
  EXPECT_TRUE(index.search({1, 0, 0}, 5).empty());
}

TEST(IndexBuild, DeletingAndRebuildingLeavesNoLinkToRemovedItems) {
  BuiltIndex<Euclidean> index(8);
  auto vectors = testing::uniform_vectors(300, 8, 7);
  for (std::uint32_t i = 0; i < 300; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(2)).has_value());

  // Mirrors the ids that should be in the index; each delete below is repeated here so that the
  // links can be checked against it.
  std::set<std::uint32_t> present;
  for (std::uint32_t i = 0; i < 300; ++i) present.insert(i);
  expect_graph_over(index.links(), present);

  // Remove every third item (entry points included, whatever they are) and change a few others.
  for (std::uint32_t i = 0; i < 300; i += 3) {
    index.del(i);
    present.erase(i);
  }
  // Runs over 1, 4, ..., 58, none of them divisible by 3, so these 20 items all survived the
  // deletes. Item 1 takes vectors[298], which item 298 still holds, so the rebuild also has to
  // cope with pairs of identical vectors.
  for (std::uint32_t i = 1; i < 60; i += 3) index.add(i, vectors[299 - i]);
  ASSERT_TRUE(index.build(seeded_builder(3)).has_value());
  EXPECT_EQ(index.marker_count(), 0u);

  auto links = index.links();
  expect_graph_over(links, present);
  // expect_graph_over only rejects records that should not exist. Comparing this set with
  // `present` also catches a surviving item that has no layer-0 record.
  std::set<std::uint32_t> on_layer0;
  for (const auto& record : links) {
    if (record.layer == 0) on_layer0.insert(record.item);
  }
  EXPECT_EQ(on_layer0, present) << "every surviving item keeps a layer-0 list";
  auto metadata = index.metadata();
  EXPECT_EQ(metadata->items.cardinality(), present.size());
  for (std::uint32_t ep : metadata->entry_points()) EXPECT_TRUE(present.contains(ep));
  EXPECT_FALSE(metadata->entry_points().empty());
}

TEST(IndexBuild, FullyDeletedIndexBuildsToAnEmptyGraph) {
  BuiltIndex<Euclidean> index(4);
  auto vectors = testing::uniform_vectors(40, 4, 9);
  for (std::uint32_t i = 0; i < 40; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(4)).has_value());
  // Makes sure there were links to remove; otherwise the empty result after the second build would
  // prove nothing.
  ASSERT_FALSE(index.links().empty());
  for (std::uint32_t i = 0; i < 40; ++i) index.del(i);
  ASSERT_TRUE(index.build(seeded_builder(5)).has_value());
  EXPECT_TRUE(index.links().empty());
  auto metadata = index.metadata();
  EXPECT_TRUE(metadata->items.isEmpty());
  EXPECT_TRUE(metadata->entry_points().empty());
  EXPECT_EQ(metadata->max_level, 0);
  EXPECT_TRUE(index.search(vectors[0], 3).empty());
}

template <class D>
void expect_search_equals_brute_force(std::size_t n, std::size_t dimensions, std::uint32_t seed) {
  // Scores every vector with D::distance, sorts with pair_less and compares rank by rank with the
  // search. Since item ids are compared too, items at equal distance must come out of the search
  // in the order pair_less gives them.
  BuiltIndex<D> index(dimensions);
  auto vectors = testing::integer_vectors(n, dimensions, seed);
  for (std::uint32_t i = 0; i < n; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(seed)).has_value());
  auto queries = testing::integer_vectors(10, dimensions, seed + 1000);
  for (const auto& q : queries) {
    Bytes qb = float_bytes(q);
    ItemNode query{D::header(qb), qb};
    std::vector<ScoredItem> all;
    for (std::uint32_t i = 0; i < n; ++i) {
      Bytes vb = float_bytes(vectors[i]);
      all.push_back({D::distance(query, ItemNode{D::header(vb), vb}), i});
    }
    std::sort(all.begin(), all.end(), pair_less);
    // An index smaller than ten items can return no more than it holds: k is 1 for n = 1, 2 for n
    // = 2 and 10 from n = 17 on.
    const std::size_t k = std::min<std::size_t>(10, n);
    auto found = index.search(q, k);
    ASSERT_EQ(found.size(), k);
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_EQ(found[i].item, all[i].item) << D::name() << " n=" << n << " rank " << i;
      // Compared without a tolerance, so the search has to arrive at exactly the float that
      // D::distance gives here.
      EXPECT_EQ(found[i].distance, all[i].distance);
    }
  }
}

TEST(IndexBuild, SearchOnTinyIndexesEqualsBruteForce) {
  // The largest size, 50, stays below the default ef_search of 64, so the candidate list has room
  // for the whole index and an exact match with the scan can be demanded.
  for (std::size_t n : {1u, 2u, 17u, 50u}) {
    expect_search_equals_brute_force<Cosine>(n, 5, static_cast<std::uint32_t>(n));
    expect_search_equals_brute_force<Euclidean>(n, 16, static_cast<std::uint32_t>(n) + 1);
    expect_search_equals_brute_force<Manhattan>(n, 3, static_cast<std::uint32_t>(n) + 2);
  }
}

TEST(IndexBuild, HugeEfConstructionIsBoundedByTheItemCount) {
  BuiltIndex<Euclidean> index(4);
  auto vectors = testing::uniform_vectors(30, 4, 11);
  for (std::uint32_t i = 0; i < 30; ++i) index.add(i, vectors[i]);
  // Using the largest size_t directly as a buffer size, or adding to it, would fail or wrap
  // around, so the build has to bring it down to the 30 items first.
  ASSERT_TRUE(index.build(seeded_builder(6, std::numeric_limits<std::size_t>::max())).has_value());
  std::set<std::uint32_t> present;
  for (std::uint32_t i = 0; i < 30; ++i) present.insert(i);
  expect_graph_over(index.links(), present);
}

TEST(IndexBuild, RefusesWhatWouldCorruptTheIndex) {
  {
    // A stored metric other than the build's: new items would be linked by another distance.
    BuiltIndex<Cosine> cosine(2);
    cosine.add(1, {1, 0});
    // This first build has to be committed, because it is the build that stores the metadata
    // naming the metric; without it the second writer would have nothing to disagree with.
    ASSERT_TRUE(cosine.build(seeded_builder(1)).has_value());
    IndexWriter<Euclidean> euclidean(cosine.env_.db(), 2);
    WriteTxn txn = cosine.env_.write();
    IndexBuilder builder = seeded_builder(2);
    // Calls the writer directly, since BuiltIndex::build only knows its own writer. The
    // transaction is never committed, so the attempt leaves no trace.
    auto built = euclidean.build(txn, builder);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "Invalid distance provided. Got euclidean but expected cosine");
  }
  {
    // Items written with other dimensions (the index recreated over an old environment).
    BuiltIndex<Euclidean> index(3);
    index.add(1, {1, 2, 3});
    // No build has run here, so there is no metadata to compare with. The mismatch shows only in
    // the stored item, whose three floats take 12 bytes where four dimensions need 16.
    IndexWriter<Euclidean> wider(index.env_.db(), 4);
    WriteTxn txn = index.env_.write();
    IndexBuilder builder = seeded_builder(3);
    auto built = wider.build(txn, builder);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().is<IndexError::Lmdb>()) << built.error().text();
    EXPECT_TRUE(built.error().text().starts_with("error while decoding: ")) << built.error().text();
  }
  {
    BuiltIndex<Euclidean> index(1);
    // 2^32 is one more than a 32-bit unsigned integer can hold. The index has no items, so the
    // dimension count alone must cause the refusal.
    IndexWriter<Euclidean> huge(index.env_.db(), std::size_t{1} << 32);
    WriteTxn txn = index.env_.write();
    IndexBuilder builder = seeded_builder(4);
    auto built = huge.build(txn, builder);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().is<IndexError::UnsupportedDimensions>());
  }
}

TEST(IndexBuild, CancelledBuildLeavesTheIndexAsItWas) {
  BuiltIndex<Manhattan> index(2);
  index.add(1, {1, 2});
  index.add(2, {3, 4});
  IndexBuilder builder = seeded_builder(1);
  // Asks for cancellation from the first time the build checks.
  builder.cancel = [] { return true; };
  auto built = index.build(builder);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().text(), "The corresponding build process has been cancelled");
  // BuiltIndex::build drops the transaction when the build fails, so the markers of both added
  // items are still there for a later build.
  EXPECT_EQ(index.marker_count(), 2u);
  EXPECT_FALSE(index.metadata().has_value());
}

TEST(IndexBuild, RebuildWithoutChangesKeepsTheGraphSearchable) {
  BuiltIndex<Euclidean> index(6);
  auto vectors = testing::integer_vectors(50, 6, 21);
  for (std::uint32_t i = 0; i < 50; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(1)).has_value());
  auto before = index.search(vectors[7], 5);
  // No item changed since the last build, and the seed is a different one: new random draws must
  // not alter the answers.
  ASSERT_TRUE(index.build(seeded_builder(2)).has_value());
  EXPECT_EQ(index.metadata()->items.cardinality(), 50u);
  EXPECT_EQ(index.search(vectors[7], 5), before);
  EXPECT_EQ(before[0].item, 7u);
}

TEST(IndexBuild, IncrementalBuildLinksNewItemsIntoTheStoredGraph) {
  BuiltIndex<Cosine> index(12);
  auto vectors = testing::uniform_vectors(400, 12, 31);
  for (std::uint32_t i = 0; i < 200; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(1)).has_value());
  for (std::uint32_t i = 200; i < 400; ++i) index.add(i, vectors[i]);
  // Removes 20 of the first 200 items in the same round that adds 200 new ones, so one build has
  // to handle both kinds of change.
  for (std::uint32_t i = 0; i < 200; i += 10) index.del(i);
  ASSERT_TRUE(index.build(seeded_builder(2)).has_value());

  // Every item, old or new, is found again by its own vector.
  std::size_t found_self = 0, searched = 0;
  // Starts at 1 because item 0 is among the deleted ones. With 10, 20, ..., 190 skipped as well,
  // 380 items are searched.
  for (std::uint32_t i = 1; i < 400; ++i) {
    if (i < 200 && i % 10 == 0) continue;
    ++searched;
    auto found = index.search(vectors[i], 1);
    found_self += !found.empty() && found[0].item == i;
  }
  // A small share of misses is allowed because the search is approximate: 380 * 98 / 100 is 372 in
  // integer arithmetic, so up to eight items may be missed.
  EXPECT_GE(found_self, searched * 98 / 100) << found_self << " of " << searched;
}

// The live items whose own vector does not find them at ef 50 (no refill: k is 1).
template <class D>
std::vector<std::uint32_t> lost_items(const BuiltIndex<D>& index, const std::vector<std::vector<float>>& vectors,
                                      const std::set<std::uint32_t>& live) {
  std::vector<std::uint32_t> lost;
  for (std::uint32_t id : live) {
    auto found = index.search(vectors[id], 1, 50);
    // An item also counts as lost when another one with the same vector ranks ahead of it, so
    // callers need vectors that are distinct among the live items.
    if (found.empty() || found[0].item != id) lost.push_back(id);
  }
  return lost;
}

// High-dimensional random directions, where full link lists decide whether a new item keeps its
// back-links (past about 5,000 items of 128 dimensions): after rounds of inserts and deletes, the
// entry points among them, every live item is still reached from the entry points. (Unit vectors
// keep the Euclidean case about reaching: in a cube, a search for a corner item's own vector can
// stop short of it in a graph that reaches it.)
template <class D>
void expect_every_item_reachable_after_churn(std::uint32_t seed) {
  constexpr std::size_t kDimensions = 128;
  // Each round removes about a fifth of the live items and adds 1000, so the index goes from 6000
  // to roughly 5800 and then 5640 items and stays above the size at which full link lists start to
  // matter.
  constexpr std::uint32_t kFirst = 6000, kAddedPerRound = 1000, kRounds = 2;
  BuiltIndex<D> index(kDimensions);
  auto vectors = testing::uniform_vectors(kFirst + kRounds * kAddedPerRound, kDimensions, seed);
  for (auto& v : vectors) {
    // Holds the sum of squares; the root is taken in the division below.
    float norm = 0;
    for (float x : v) norm += x * x;
    for (float& x : v) x /= std::sqrt(norm);
  }
  std::mt19937 rng(seed);
  std::set<std::uint32_t> live;
  std::vector<std::uint32_t> first;
  for (std::uint32_t id = 0; id < kFirst; ++id) first.push_back(id), live.insert(id);
  index.add_all(vectors, first);
  ASSERT_TRUE(index.build(seeded_builder(seed)).has_value());
  std::uint32_t next = kFirst;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    // Starting from the current entry points guarantees that they are deleted in every round,
    // whatever the random choice below picks.
    std::vector<std::uint32_t> removed = index.metadata()->entry_points();
    for (std::uint32_t id : live) {
      // The find keeps an entry point from being listed a second time when the random draw picks
      // it too.
      if (rng() % 5 == 0 && std::find(removed.begin(), removed.end(), id) == removed.end()) removed.push_back(id);
    }
    std::vector<std::uint32_t> added;
    // Ids continue upwards and are never reused, so each id stays the index of its own vector and
    // a deleted item cannot come back under the same number.
    for (std::uint32_t i = 0; i < kAddedPerRound; ++i) added.push_back(next++);
    index.del_all(removed);
    index.add_all(vectors, added);
    // The set is brought up to date before lost_items runs, which would otherwise report the
    // deleted items as lost and leave out the new ones.
    for (std::uint32_t id : removed) live.erase(id);
    live.insert(added.begin(), added.end());
    ASSERT_TRUE(index.build(seeded_builder(seed + round + 1)).has_value());
    auto lost = lost_items(index, vectors, live);
    EXPECT_EQ(lost.size(), 0u) << D::name() << " round " << round << " of " << live.size() << " items";
  }
}

TEST(IndexBuild, EveryLiveItemStaysReachableThroughInsertsAndDeletesCosine) {
  expect_every_item_reachable_after_churn<Cosine>(1);
}

TEST(IndexBuild, EveryLiveItemStaysReachableThroughInsertsAndDeletesEuclidean) {
  expect_every_item_reachable_after_churn<Euclidean>(2);
}

// After most of an index is deleted, the survivors' stored lists point mostly to removed items,
// and bridging through those items' own lists reaches few survivors: the rebuilt graph still
// links every survivor, and finds what a brute-force scan finds.
TEST(IndexBuild, DeletingMostOfAnIndexKeepsTheSurvivorsLinked) {
  for (std::uint32_t keep_one_in : {20u, 100u}) {
    BuiltIndex<Euclidean> index(16);
    auto vectors = testing::uniform_vectors(4000, 16, keep_one_in);
    std::vector<std::uint32_t> all, removed;
    std::set<std::uint32_t> live;
    for (std::uint32_t id = 0; id < 4000; ++id) {
      all.push_back(id);
      // Keeps 3, 23, 43 and so on for 1 in 20, which leaves 200 of the 4000 items, and 3, 103, 203
      // and so on for 1 in 100, which leaves 40.
      if (id % keep_one_in == 3) {
        live.insert(id);
      } else {
        removed.push_back(id);
      }
    }
    index.add_all(vectors, all);
    ASSERT_TRUE(index.build(seeded_builder(keep_one_in)).has_value());
    index.del_all(removed);
    ASSERT_TRUE(index.build(seeded_builder(keep_one_in + 1)).has_value());
    // Compared with an empty vector and not by size, so that a failure prints the ids that were
    // lost.
    EXPECT_EQ(lost_items(index, vectors, live), std::vector<std::uint32_t>{}) << "1 in " << keep_one_in;
  }
}

// Losing every entry point keeps the graph's upper layers: the surviving item that reaches
// highest takes their place.
TEST(IndexBuild, LosingTheEntryPointsKeepsTheGraphsHeight) {
  BuiltIndex<Euclidean> index(8);
  auto vectors = testing::uniform_vectors(3000, 8, 17);
  const std::vector<std::uint32_t> all = index.add_and_build(vectors, 17);
  const auto before = index.metadata();
  // Guards the test's own premise: a graph of lower height could not show whether upper layers
  // survive the loss of the entry points.
  ASSERT_GE(before->max_level, 2) << "3000 items reach level 2 with this seed";
  const std::vector<std::uint32_t> lost = before->entry_points();
  index.del_all(lost);
  ASSERT_TRUE(index.build(seeded_builder(18)).has_value());
  const auto after = index.metadata();
  std::set<std::uint32_t> live(all.begin(), all.end());
  for (std::uint32_t id : lost) live.erase(id);
  ASSERT_EQ(after->entry_points().size(), 1u);
  const std::uint32_t replacement = after->entry_points()[0];
  EXPECT_TRUE(live.contains(replacement));
  EXPECT_GE(after->max_level, 1);
  // Only deletions happened in between, so no item can have gained a level and the graph cannot
  // have grown taller.
  EXPECT_LE(after->max_level, before->max_level);
  bool on_top = false;
  // Being named in the metadata is not enough: the replacement must also own a links record on the
  // top layer, where searches begin.
  for (const auto& record : index.links()) on_top |= record.item == replacement && record.layer == after->max_level;
  EXPECT_TRUE(on_top) << "the replacement has links on the top layer";
  EXPECT_EQ(lost_items(index, vectors, live), std::vector<std::uint32_t>{});
}

// How many of `ids` a search for their own vector misses at candidate list size `ef`, searched
// from several threads.
template <class D>
std::size_t unfindable(const BuiltIndex<D>& index, const std::vector<std::vector<float>>& vectors,
                       const std::vector<std::uint32_t>& ids, std::size_t ef) {
  // `next` hands out positions in `ids`, so each id is searched by exactly one thread and faster
  // threads simply take more of them. `missed` is shared by all of them as well.
  std::atomic<std::size_t> next{0}, missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // One reader per thread: opening one reads through the whole index.
      ReadTxn txn = index.env_.read();
      auto reader = IndexReader<D>::open(txn, index.env_.db());
      // A thread without a reader counts every id as missed, so the failure shows in the result
      // and does not pass for a clean run.
      if (!reader) return missed.store(ids.size());
      // Each thread stops at its first position past the end, so `next` finishes above ids.size()
      // by one for each thread that got this far.
      for (std::size_t i = next++; i < ids.size(); i = next++) {
        auto found = search_reader<D>(*reader, txn, vectors[ids[i]], 1, ef);
        if (!found || found->empty() || (*found)[0].item != ids[i]) ++missed;
      }
    });
  }
  // The threads use the locals and the arguments by reference, so all of them must finish before
  // the count is read and the function returns.
  for (auto& thread : threads) thread.join();
  return missed;
}

// Recall@10 of `index` at ef 50 over `queries`, against a scan of `vectors` by `ids`.
template <class D>
double recall_at_10(const BuiltIndex<D>& index, const std::vector<std::vector<float>>& vectors,
                    const std::vector<std::uint32_t>& ids, const std::vector<std::vector<float>>& queries) {
  std::size_t hits = 0;
  for (const auto& q : queries) {
    Bytes qb = float_bytes(q);
    const ItemNode query{D::header(qb), qb};
    std::vector<ScoredItem> all;
    for (std::uint32_t id : ids) {
      Bytes vb = float_bytes(vectors[id]);
      all.push_back({D::distance(query, ItemNode{D::header(vb), vb}), id});
    }
    // Only the first ten places need sorting. `ids` must hold at least ten entries, or the middle
    // iterator would lie past the end.
    std::partial_sort(all.begin(), all.begin() + 10, all.end(), pair_less);
    std::set<std::uint32_t> truth;
    for (std::size_t i = 0; i < 10; ++i) truth.insert(all[i].item);
    for (const SearchResult& r : index.search(q, 10, 50)) hits += truth.contains(r.item);
  }
  // The share of true neighbours that were found: with 200 queries there are 2000 to find, so 1900
  // hits give 0.95.
  return static_cast<double>(hits) / static_cast<double>(10 * queries.size());
}

// Rounds of replacing a tenth of the vectors, each followed by a build, leave a graph that finds
// its items as well as a fresh build of the final vectors does: a replaced item's old place in
// the graph must not keep the links into and out of it.
struct ReplaceRounds {
  // The tests fill the fields by position: {10000, 64, 32, 200} means 10000 items of 64
  // dimensions, built at ef 32 and searched at ef 200 when looking for missed items.
  std::uint32_t items;
  std::uint32_t dimensions;
  std::size_t ef_construction;
  std::size_t large_ef;
};

template <class D>
void expect_replacing_vectors_keeps_items_findable(const ReplaceRounds& c, std::uint32_t seed) {
  constexpr std::uint32_t kRounds = 5, kQueries = 200;
  const std::uint32_t replaced_per_round = c.items / 10;
  // One pool supplies everything. For 10000 items it has 15200 vectors: the first 10000 are the
  // starting set, the next 5000 serve as replacements over five rounds, and the last 200 are the
  // queries, which are never stored.
  auto pool = testing::latent_vectors(c.items + kRounds * replaced_per_round + kQueries, c.dimensions, 16, seed);
  const std::vector<std::vector<float>> queries(pool.end() - kQueries, pool.end());
  std::vector<std::vector<float>> vectors(pool.begin(), pool.begin() + c.items);
  std::vector<std::uint32_t> ids(c.items);
  std::iota(ids.begin(), ids.end(), 0u);

  BuiltIndex<D> churned(c.dimensions);
  churned.add_all(vectors, ids);
  ASSERT_TRUE(churned.build(seeded_builder(seed, c.ef_construction)).has_value());
  std::mt19937 rng(seed);
  std::size_t next_vector = c.items;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    std::vector<std::uint32_t> replaced;
    // Sampling without repetition, so every round replaces exactly replaced_per_round different
    // items and uses up that many new vectors.
    std::sample(ids.begin(), ids.end(), std::back_inserter(replaced), replaced_per_round, rng);
    // `vectors` has to change before add_all, which reads the new values from it. It also ends up
    // as the final state that the fresh index and both measurements use.
    for (std::uint32_t id : replaced) vectors[id] = pool[next_vector++];
    churned.add_all(vectors, replaced);
    ASSERT_TRUE(churned.build(seeded_builder(seed + round + 1, c.ef_construction)).has_value());
  }
  // The yardstick: the same final vectors at the same ef_construction, but built once with no
  // history of replacements.
  BuiltIndex<D> fresh(c.dimensions);
  fresh.add_all(vectors, ids);
  ASSERT_TRUE(fresh.build(seeded_builder(seed + 100, c.ef_construction)).has_value());

  const std::size_t churned_misses = unfindable(churned, vectors, ids, c.large_ef);
  const std::size_t fresh_misses = unfindable(fresh, vectors, ids, c.large_ef);
  // Both graphs come from different random draws, so a difference of two items is tolerated.
  EXPECT_LE(churned_misses, fresh_misses + 2) << D::name() << ": items a search for their own vector misses";
  const double churned_recall = recall_at_10(churned, vectors, ids, queries);
  const double fresh_recall = recall_at_10(fresh, vectors, ids, queries);
  // 0.01 of 2000 expected neighbours allows the churned graph 20 fewer hits than the fresh one.
  EXPECT_GE(churned_recall, fresh_recall - 0.01) << D::name();
}

TEST(IndexBuild, ReplacedVectorsLeaveNoItemUnfindableCosine) {
  expect_replacing_vectors_keeps_items_findable<Cosine>({10000, 64, 32, 200}, 41);
}

TEST(IndexBuild, ReplacedVectorsLeaveNoItemUnfindableEuclidean) {
  expect_replacing_vectors_keeps_items_findable<Euclidean>({20000, 64, 32, 200}, 42);
}

// Stored records no build writes end a build with a decoding error, never the process.
TEST(IndexBuild, DamagedStoredRecordsAreDecodingErrors) {
  // `value` replaces the record stored under `key`, and `text` is the complete message the next
  // build must return.
  struct Case {
    const char* name;
    NodeKey key;
    ByteBuffer value;
    std::string text;
  };
  const std::vector<float> two{1, 2};
  const Case cases[] = {
      {"item under a links key", NodeKey::links(0, 3, 0), encode_item_node(0.0f, float_bytes(two)),
       "error while decoding: Invalid node decoding: item stored under a links key"},
      {"unknown tag under a links key", NodeKey::links(0, 3, 1), ByteBuffer{7, 1, 2},
       "error while decoding: Invalid node decoding: unknown tag 7"},
      {"bitmap cut short", NodeKey::links(0, 3, 0), ByteBuffer{1, 0x3A, 0x30, 0, 0, 1, 0},
       "error while decoding: failed to fill whole buffer"},
      {"metadata cut short", NodeKey::metadata(0), ByteBuffer{'e', 'u', 'c', 'l', 'i', 'd', 'e', 'a', 'n', 0, 0, 0, 0},
       "error while decoding: failed to fill whole buffer"},
      {"metadata without a name", NodeKey::metadata(0), ByteBuffer{'e', 'u'},
       "error while decoding: data provided does not contain a nul"},
  };
  for (const Case& c : cases) {
    BuiltIndex<Euclidean> index(2);
    index.add_and_build(testing::uniform_vectors(40, 2, 3), 3);
    // Leaves a pending change for the second build. The damage follows only now, after the first
    // build has stored a complete graph.
    index.del(5);
    testing::put_raw(index.env_, c.key, c.value);
    auto built = index.build(seeded_builder(4));
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().text(), c.text) << c.name;
  }
}

// Metadata that names no entry point above layer 0 (no build writes it) is built like a graph
// whose entry points were all deleted.
TEST(IndexBuild, MetadataWithoutEntryPointsIsRebuiltFromTheHighestItem) {
  BuiltIndex<Euclidean> index(2);
  auto vectors = testing::uniform_vectors(400, 2, 5);
  const std::vector<std::uint32_t> ids = index.add_and_build(vectors, 5);
  {
    WriteTxn txn = index.env_.write();
    Bitmap items;
    for (std::uint32_t id : ids) items.add(id);
    // Stores all the items and a maximum level of 3 but an empty entry point list, a combination
    // the build has to recover from.
    ASSERT_TRUE(put_index_metadata(txn, index.env_.db(), 0, {"euclidean", 2, items, {}, 3}));
    ASSERT_TRUE(txn.commit());
  }
  // Item 7 is written again with the vector it already had, so `vectors` still describes the index
  // when lost_items uses it.
  index.add_all(vectors, {7});
  ASSERT_TRUE(index.build(seeded_builder(6)).has_value());
  EXPECT_FALSE(index.metadata()->entry_points().empty());
  std::set<std::uint32_t> live(ids.begin(), ids.end());
  EXPECT_EQ(lost_items(index, vectors, live), std::vector<std::uint32_t>{});
}

TEST(LevelDraw, EightWeightsAndLevelsInRange) {
  auto weights = level_weights();
  ASSERT_EQ(weights.size(), 8u);
  // Each level is 16 times rarer than the one below it, starting from 15/16.
  EXPECT_FLOAT_EQ(weights[0], 0.9375f);
  EXPECT_NEAR(weights[1], 0.9375f / 16, 1e-7);
  std::uint32_t next = 0;
  // Multiplying a counter by an odd constant modulo 2^32 gives no repeats within the run and
  // spreads the draws over the whole range, without a random seed.
  auto counter = [&] { return next++ * 2654435761u; };
  std::vector<std::size_t> histogram(8);
  for (int i = 0; i < 100000; ++i) ++histogram[draw_level(weights, counter)];
  // The weights form a geometric series that adds up to about 0.9375 * 16 / 15 = 1, so about 93750
  // of the 100000 draws should land on level 0, give or take 1000.
  EXPECT_NEAR(histogram[0] / 100000.0, 0.9375 / (0.9375 * 16 / 15), 0.01);
  EXPECT_GT(histogram[1], histogram[2]);
  EXPECT_EQ(draw_level(weights, [] { return 0u; }), 0u);
  // The eight weights add up to just under 1, so the largest possible draw is the one that could
  // run past the last level; it must still give a valid index.
  EXPECT_LT(draw_level(weights, [] { return 0xFFFFFFFFu; }), 8u);
}

}  // namespace
}  // namespace lorpex
