#include "lorpex/src/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "lorpex/src/metadata.h"
#include "lorpex/src/prefix_iter.h"
#include "lorpex/src/reader.h"
#include "lorpex/src/search.h"
#include "lorpex/src/testing/temp_env.h"
#include "lorpex/src/testing/vectors.h"
#include "lorpex/src/writer.h"

namespace lorpex {
namespace {

using testing::TempEnvironment;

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
  // Commits on success and aborts on failure, as the build command does.
  std::expected<void, IndexError> build(IndexBuilder builder) {
    WriteTxn txn = env_.write();
    auto built = writer_.build(txn, builder);
    if (built) EXPECT_TRUE(txn.commit().has_value());
    return built;
  }

  struct LinkRecordView {
    std::uint32_t item;
    std::uint8_t layer;
    std::vector<std::uint32_t> links;
  };
  std::vector<LinkRecordView> links() const {
    ReadTxn txn = env_.read();
    auto iter = iter_index_mode_prefix(txn, env_.db(), 0, NodeMode::Links);
    std::vector<LinkRecordView> out;
    while (true) {
      auto record = iter->next_node();
      EXPECT_TRUE(record.has_value());
      if (!record || !*record) break;
      out.push_back({(*record)->first.item, (*record)->first.layer,
                     bitmap_ids(std::get<LinksNode>((*record)->second).links)});
    }
    return out;
  }
  std::optional<IndexMetadata> metadata() const {
    ReadTxn txn = env_.read();
    auto metadata = get_index_metadata(txn, env_.db(), 0);
    EXPECT_TRUE(metadata.has_value());
    return std::move(*metadata);
  }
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
  std::vector<SearchResult> search(const std::vector<float>& query, std::size_t k) const {
    ReadTxn txn = env_.read();
    auto reader = IndexReader<D>::open(txn, env_.db());
    EXPECT_TRUE(reader.has_value()) << reader.error().text();
    auto found = search_reader<D>(*reader, txn, query, k, 64);
    EXPECT_TRUE(found.has_value());
    return std::move(*found);
  }

  TempEnvironment env_;
  IndexWriter<D> writer_;
};

// Links of a built graph: no record of a removed item, no link to one, and within the limits.
void expect_graph_over(const std::vector<BuiltIndex<Euclidean>::LinkRecordView>& links,
                       const std::set<std::uint32_t>& present) {
  for (const auto& record : links) {
    EXPECT_TRUE(present.contains(record.item)) << "links of removed item " << record.item;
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
    ASSERT_TRUE(version.has_value() && version->has_value());
    EXPECT_EQ(**version, (Version{0, 1, 2}));
  }
  EXPECT_TRUE(index.search({1, 0, 0}, 5).empty());
}

TEST(IndexBuild, DeletingAndRebuildingLeavesNoLinkToRemovedItems) {
  BuiltIndex<Euclidean> index(8);
  auto vectors = testing::uniform_vectors(300, 8, 7);
  for (std::uint32_t i = 0; i < 300; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(2)).has_value());

  std::set<std::uint32_t> present;
  for (std::uint32_t i = 0; i < 300; ++i) present.insert(i);
  expect_graph_over(index.links(), present);

  // Remove every third item (entry points included, whatever they are) and change a few others.
  for (std::uint32_t i = 0; i < 300; i += 3) {
    index.del(i);
    present.erase(i);
  }
  for (std::uint32_t i = 1; i < 60; i += 3) index.add(i, vectors[299 - i]);
  ASSERT_TRUE(index.build(seeded_builder(3)).has_value());
  EXPECT_EQ(index.marker_count(), 0u);

  auto links = index.links();
  expect_graph_over(links, present);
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
    const std::size_t k = std::min<std::size_t>(10, n);
    auto found = index.search(q, k);
    ASSERT_EQ(found.size(), k);
    for (std::size_t i = 0; i < k; ++i) {
      EXPECT_EQ(found[i].item, all[i].item) << D::name() << " n=" << n << " rank " << i;
      EXPECT_EQ(found[i].distance, all[i].distance);
    }
  }
}

TEST(IndexBuild, SearchOnTinyIndexesEqualsBruteForce) {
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
    ASSERT_TRUE(cosine.build(seeded_builder(1)).has_value());
    IndexWriter<Euclidean> euclidean(cosine.env_.db(), 2);
    WriteTxn txn = cosine.env_.write();
    IndexBuilder builder = seeded_builder(2);
    auto built = euclidean.build(txn, builder);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "Invalid distance provided. Got euclidean but expected cosine");
  }
  {
    // Items written with other dimensions (the index recreated over an old environment).
    BuiltIndex<Euclidean> index(3);
    index.add(1, {1, 2, 3});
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
    IndexWriter<Euclidean> huge(index.env_.db(), std::size_t{1} << 32);
    WriteTxn txn = index.env_.write();
    IndexBuilder builder = seeded_builder(4);
    auto built = huge.build(txn, builder);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().is<IndexError::DimensionsTooLarge>());
  }
}

TEST(IndexBuild, CancelledBuildLeavesTheIndexAsItWas) {
  BuiltIndex<Manhattan> index(2);
  index.add(1, {1, 2});
  index.add(2, {3, 4});
  IndexBuilder builder = seeded_builder(1);
  builder.cancel = [] { return true; };
  auto built = index.build(builder);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().text(), "The corresponding build process has been cancelled");
  EXPECT_EQ(index.marker_count(), 2u);
  EXPECT_FALSE(index.metadata().has_value());
}

TEST(IndexBuild, RebuildWithoutChangesKeepsTheGraphSearchable) {
  BuiltIndex<Euclidean> index(6);
  auto vectors = testing::integer_vectors(50, 6, 21);
  for (std::uint32_t i = 0; i < 50; ++i) index.add(i, vectors[i]);
  ASSERT_TRUE(index.build(seeded_builder(1)).has_value());
  auto before = index.search(vectors[7], 5);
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
  for (std::uint32_t i = 0; i < 200; i += 10) index.del(i);
  ASSERT_TRUE(index.build(seeded_builder(2)).has_value());

  // Every item, old or new, is found again by its own vector.
  std::size_t found_self = 0, searched = 0;
  for (std::uint32_t i = 1; i < 400; ++i) {
    if (i < 200 && i % 10 == 0) continue;
    ++searched;
    auto found = index.search(vectors[i], 1);
    found_self += !found.empty() && found[0].item == i;
  }
  EXPECT_GE(found_self, searched * 98 / 100) << found_self << " of " << searched;
}

TEST(LevelDraw, EightWeightsAndLevelsInRange) {
  auto weights = level_weights();
  ASSERT_EQ(weights.size(), 8u);
  EXPECT_FLOAT_EQ(weights[0], 0.9375f);
  EXPECT_NEAR(weights[1], 0.9375f / 16, 1e-7);
  std::uint32_t next = 0;
  auto counter = [&] { return next++ * 2654435761u; };
  std::vector<std::size_t> histogram(8);
  for (int i = 0; i < 100000; ++i) ++histogram[draw_level(weights, counter)];
  EXPECT_NEAR(histogram[0] / 100000.0, 0.9375 / (0.9375 * 16 / 15), 0.01);
  EXPECT_GT(histogram[1], histogram[2]);
  EXPECT_EQ(draw_level(weights, [] { return 0u; }), 0u);
  EXPECT_LT(draw_level(weights, [] { return 0xFFFFFFFFu; }), 8u);
}

}  // namespace
}  // namespace lorpex
