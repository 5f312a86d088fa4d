/*
 * Tests both kinds of search on small graphs whose links are written by hand, and on built indexes
 * compared with a scan of all vectors. The two helpers open a transaction and a reader for each
 * call, so a search sees the state last committed before it. Most expectations fix the exact
 * order, which rests on distance first and the smaller id second. Further tests cover extreme
 * counts, damaged or absent records, and searches running while other states are committed.
 */
#include "lorpex/src/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "lorpex/src/testing/hand_graph.h"
#include "lorpex/src/testing/vectors.h"
#include "lorpex/src/writer.h"

namespace lorpex {
namespace {

using testing::HandGraph;
using testing::TempEnvironment;

// The largest k or ef a caller can pass; reserving that many results up front would fail.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// Errors from opening the reader and from searching come back the same way, so the damage tests
// need not know which step refused a record.
template <Distance D>
std::expected<std::vector<SearchResult>, IndexError> search(const TempEnvironment& env,
                                                            const std::vector<float>& query,
                                                            std::size_t k, std::size_t ef_search = 50) {
  ReadTxn txn = env.read();
  auto reader = IndexReader<D>::open(txn, env.db());
  if (!reader) return std::unexpected(reader.error());
  return search_reader(*reader, txn, query, k, ef_search);
}

// None when the item is not stored.
template <Distance D>
std::optional<std::vector<SearchResult>> search_item(const TempEnvironment& env, std::uint32_t item,
                                                     std::size_t k, std::size_t ef_search = 50) {
  ReadTxn txn = env.read();
  auto reader = IndexReader<D>::open(txn, env.db());
  EXPECT_TRUE(reader.has_value());
  auto found = search_by_item(*reader, txn, item, k, ef_search);
  EXPECT_TRUE(found.has_value()) << found.error().text();
  return std::move(*found);
}

// Items 1 at (0, 0) and 2 at (1, 0), linked to each other, entered at 1.
HandGraph<Euclidean> pair_graph() {
  HandGraph<Euclidean> graph;
  graph.items = {{1, {0, 0}}, {2, {1, 0}}};
  graph.links = {{{1, 0}, {2}}, {{2, 0}, {1}}};
  graph.entry_points = {1};
  return graph;
}

std::vector<std::uint32_t> ids(const std::vector<SearchResult>& results) {
  std::vector<std::uint32_t> out;
  for (const SearchResult& r : results) out.push_back(r.item);
  return out;
}

// With no entry points and max_level 0 the descent is skipped, the layer-0 search has no
// candidate, and the refill walk meets no item.
TEST(SearchTest, AnIndexBuiltEmptyFindsNothing) {
  TempEnvironment env;
  HandGraph<Euclidean>{}.write(env);
  auto found = search<Euclidean>(env, {1, 2}, 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

// No item has a link, so the graph search from 2 finds only 2 itself, at 5 * 5 = 25. The refill
// then appends 1 and 3, and the final sort moves them ahead of 2.
TEST(SearchTest, TheRefillWalkReachesItemsCutOffFromTheEntryPoints) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  graph.items = {{1, {0, 0}}, {2, {5, 0}}, {3, {1, 0}}};
  graph.entry_points = {2};
  graph.write(env);
  auto found = search<Euclidean>(env, {0, 0}, 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<SearchResult>{{1, 0.0f}, {3, 1.0f}, {2, 25.0f}}));
}

// From the origin, items 3 and 8 both measure 1 and the entry point 5 measures 8. Items are listed
// with 8 before 3, so insertion order cannot explain the result.
TEST(SearchTest, EqualDistancesPutTheSmallerIdFirst) {
  TempEnvironment env;
  HandGraph<Manhattan> graph;
  graph.items = {{8, {1, 0}}, {3, {0, 1}}, {5, {4, 4}}};
  graph.links = {{{5, 0}, {3, 8}}, {{3, 0}, {5, 8}}, {{8, 0}, {3, 5}}};
  graph.entry_points = {5};
  graph.write(env);
  EXPECT_EQ(ids(*search<Manhattan>(env, {0, 0}, 3)), (std::vector<std::uint32_t>{3, 8, 5}));
  // With room for one result the heap keeps the smaller id.
  EXPECT_EQ(ids(*search<Manhattan>(env, {0, 0}, 1, 1)), (std::vector<std::uint32_t>{3}));
}

// Equal, perpendicular and opposite directions give 0, 0.5 and 1, so the reported value is neither
// a cosine nor an angle.
TEST(SearchTest, CosineDistancesAreReportedRaw) {
  TempEnvironment env;
  HandGraph<Cosine> graph;
  graph.items = {{1, {1, 0}}, {2, {-1, 0}}, {3, {0, 1}}};
  graph.links = {{{1, 0}, {2, 3}}, {{2, 0}, {1, 3}}, {{3, 0}, {1, 2}}};
  graph.entry_points = {3};
  graph.write(env);
  EXPECT_EQ(*search<Cosine>(env, {1, 0}, 3), (std::vector<SearchResult>{{1, 0.0f}, {3, 0.5f}, {2, 1.0f}}));
  // The index refuses a zero query; below that refusal it measures 0 to every item.
  auto zero = search<Cosine>(env, {0, 0}, 3);
  ASSERT_TRUE(zero.has_value());
  for (const SearchResult& r : *zero) EXPECT_EQ(r.distance, 0.0f);
}

// The NaN item is both the entry point and the smallest id, so neither the start nor the tie rule
// can put it last; only the ordering of its distance does. The search must also go on past it to
// reach the other two.
TEST(SearchTest, ANaNNormNeverBeatsANumber) {
  TempEnvironment env;
  HandGraph<Cosine> graph;
  float nan = std::numeric_limits<float>::quiet_NaN();
  graph.items = {{0, {nan, 1}}, {1, {1, 1}}, {2, {-1, 0}}};
  graph.links = {{{0, 0}, {1, 2}}, {{1, 0}, {0, 2}}, {{2, 0}, {0, 1}}};
  graph.entry_points = {0};
  graph.write(env);
  for (std::vector<float> query : {std::vector<float>{1, 0}, std::vector<float>{0, 1}}) {
    auto found = search<Cosine>(env, query, 3);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ(found->back().item, 0u);
    // NaN is not equal to itself, so the distance needs its own check instead of a comparison of
    // whole results.
    EXPECT_TRUE(std::isnan(found->back().distance));
  }
}

// Item 2 is at (1, 0), so 1 and 3 tie at distance 1 and the smaller id leads. Item 4 has no links
// and comes from the refill, at 8 * 8 + 9 * 9 = 145. Item 2 itself is left out, and the unknown
// item 7 gives none.
TEST(SearchTest, SearchByItemReturnsEveryOtherItemOnce) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  graph.items = {{1, {0, 0}}, {2, {1, 0}}, {3, {2, 0}}, {4, {9, 9}}};
  graph.links = {{{1, 0}, {2}}, {{2, 0}, {1, 3}}, {{3, 0}, {2, 1}}};
  graph.entry_points = {1};
  graph.write(env);
  auto found = search_item<Euclidean>(env, 2, 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<SearchResult>{{1, 1.0f}, {3, 1.0f}, {4, 145.0f}}));
  EXPECT_FALSE(search_item<Euclidean>(env, 7, 10).has_value());
}

// k = 0 or ef = 0 leave no room for a result: nothing is found, and no empty heap is read.
TEST(SearchTest, NoRoomForAResultFindsNothing) {
  TempEnvironment env;
  pair_graph().write(env);
  EXPECT_EQ(search_item<Euclidean>(env, 1, 0, 0), std::vector<SearchResult>{});
  EXPECT_EQ(*search<Euclidean>(env, {0, 0}, 0, 0), std::vector<SearchResult>{});

  // search_layer is called directly, because the two search functions return early for k = 0 and
  // otherwise raise ef to at least k.
  ReadTxn txn = env.read();
  auto reader = IndexReader<Euclidean>::open(txn, env.db());
  ASSERT_TRUE(reader.has_value());
  const std::vector<float> origin{0, 0};
  const ItemNode query{0.0f, float_bytes(origin)};
  Bitmap only_two;
  only_two.add(2);
  const std::uint32_t entry = 1;
  VisitedSet visited = reader->new_visited_set();
  // The filter rejects the entry point, so the results are still empty when neighbour 2 arrives.
  // Without the early return for ef = 0, admit would see a size equal to ef and read the maximum
  // of an empty heap.
  auto found = reader->search_layer(LayerSearch{std::span(&entry, 1), 0, 0, &only_two}, query, txn, visited);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

// The reservation is the smallest of ef, the 2 items plus 1 start point, and the cap, so 3 here.
// The refill then runs out of records long before k is reached, which ends it normally.
TEST(SearchTest, HugeKAndEfAreBoundedByTheItems) {
  TempEnvironment env;
  pair_graph().write(env);
  EXPECT_EQ(ids(*search<Euclidean>(env, {1, 0}, kHuge, kHuge)), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(ids(*search<Euclidean>(env, {1, 0}, 1, kHuge)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(ids(*search_item<Euclidean>(env, 1, kHuge)), (std::vector<std::uint32_t>{2}));
}

// The ids lie above the signed 32-bit range, up to the largest unsigned value, so a signed
// conversion or a table sized by id would show. The chain is entered at its far end and must be
// followed through all three items.
TEST(SearchTest, SparseIdsAndWriteTransactionsFindTheSame) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  graph.items = {{7, {0, 0}}, {3000000000u, {1, 0}}, {4294967295u, {2, 0}}};
  graph.links = {{{7, 0}, {3000000000u}}, {{3000000000u, 0}, {7, 4294967295u}}, {{4294967295u, 0}, {3000000000u}}};
  graph.entry_points = {4294967295u};
  graph.write(env);
  std::vector<SearchResult> expected{{7, 0.0f}, {3000000000u, 1.0f}, {4294967295u, 4.0f}};
  EXPECT_EQ(*search<Euclidean>(env, {0, 0}, 3), expected);
  // The same search must also accept a write transaction, with its own reader opened inside it.
  WriteTxn txn = env.write();
  auto reader = IndexReader<Euclidean>::open(txn, env.db());
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*search_reader(*reader, txn, std::vector<float>{0, 0}, 3, 50), expected);
}

// At first item 2 is nearer to (5, 0), at 16 against 25. The second write moves item 1 onto the
// query, so a reader state kept from the first commit would still answer 2.
TEST(SearchTest, ANewCommitIsSeenByTheNextSearch) {
  TempEnvironment env;
  pair_graph().write(env);
  EXPECT_EQ(ids(*search<Euclidean>(env, {5, 0}, 1)), (std::vector<std::uint32_t>{2}));
  HandGraph<Euclidean> moved = pair_graph();
  moved.items[1] = {5, 0};
  moved.write(env);
  EXPECT_EQ(ids(*search<Euclidean>(env, {5, 0}, 1)), (std::vector<std::uint32_t>{1}));
}

// Searches on several threads share the snapshot of each committed state while new states commit.
TEST(SearchTest, ConcurrentSearchesAcrossCommits) {
  TempEnvironment env;
  pair_graph().write(env);
  // Atomic because four threads may set it while the others run.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto found = search<Euclidean>(env, {0, 0}, 2);
        if (!found || found->size() != 2) failed = true;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    HandGraph<Euclidean> graph = pair_graph();
    // Only the position of item 2 changes; both items and their links stay, so each committed
    // state must give exactly two results whichever one a search sees.
    graph.items[2] = {float(round), 1};
    graph.write(env);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed);
}

// The expected length comes from the stored metadata, where the hand graph writes its default of
// 2.
TEST(SearchTest, QueriesOfOtherLengthsAreRefused) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  graph.items = {{1, {0, 0}}};
  graph.entry_points = {1};
  graph.write(env);
  EXPECT_EQ(search<Euclidean>(env, {1, 2, 3}, 1).error().text(), "Invalid vector dimensions. Got 3 but expected 2");
}

// Records that a damaged or foreign environment can hold end the search with an error.
TEST(SearchTest, DamagedRecordsAreErrorsNotAborts) {
  struct Case {
    const char* name;
    NodeKey key;
    ByteBuffer value;
    std::string text;
  };
  std::vector<float> three{1, 2, 3};
  // The search enters at item 1, reads its layer-0 links and then item 2, so a damaged record
  // under either key is sure to be read.
  const Case cases[] = {
      {"links under an item key", NodeKey::item_key(0, 2), encode_links_node(Bitmap()),
       "error while decoding: Invalid node decoding: links stored under an item key"},
      {"short item value", NodeKey::item_key(0, 2), ByteBuffer{0, 1},
       "error while decoding: Invalid node decoding: item header needs 4 bytes but 1 are stored"},
      {"item of other dimensions", NodeKey::item_key(0, 2), encode_item_node(0.0f, float_bytes(three)),
       "error while decoding: Invalid node decoding: item of 3 components in an index of 2 dimensions"},
      {"item under a links key", NodeKey::links(0, 1, 0), encode_item_node(0.0f, float_bytes(three)),
       "error while decoding: Invalid node decoding: item stored under a links key"},
      {"unsorted links", NodeKey::links(0, 1, 0), ByteBuffer{1, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 2, 0, 1, 0},
       "error while decoding: invalid array container"},
  };
  for (const Case& c : cases) {
    // A new environment for each case keeps the damage of one out of the next.
    TempEnvironment env;
    pair_graph().write(env);
    testing::put_raw(env, c.key, c.value);
    auto found = search<Euclidean>(env, {0, 0}, 2);
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_EQ(found.error().text(), c.text) << c.name;
  }
}

// With no entry point, the descent on layer 1 finds nothing and fails before layer 0 is read.
TEST(SearchTest, MissingRecordsOfAGraphAreErrorsNotAborts) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  graph.items = {{1, {0, 0}}};
  graph.links = {{{1, 0}, {5}}, {{1, 1}, {}}};
  graph.entry_points = {};
  graph.max_level = 1;
  graph.write(env);
  EXPECT_EQ(search<Euclidean>(env, {0, 0}, 1).error().text(),
            "error while decoding: No neighbor was found: the graph has layers above 0 but no entry point");

  // Now the descent succeeds, since item 1 has an empty list on layer 1. Layer 0 then follows its
  // link to item 5, which was never written.
  TempEnvironment env2;
  graph.entry_points = {1};
  graph.write(env2);
  EXPECT_EQ(search<Euclidean>(env2, {0, 0}, 1).error().text(), "Internal error: Item(5) is missing in index `0`");
  // This drops the layer-1 list while max_level stays 1, so the descent fails on the missing links
  // of item 1.
  graph.links = {{{1, 0}, {}}};
  TempEnvironment env3;
  graph.write(env3);
  EXPECT_EQ(search<Euclidean>(env3, {0, 0}, 1).error().text(), "Internal error: Links(1) is missing in index `0`");
}

// On tiny built indexes the search finds exactly what a scan of every item finds.
template <Distance D>
void expect_brute_force_order(std::size_t n, std::uint32_t seed) {
  constexpr std::size_t kDimensions = 8;
  TempEnvironment env;
  IndexWriter<D> writer(env.db(), kDimensions);
  auto vectors = testing::uniform_vectors(n, kDimensions, seed);
  {
    WriteTxn txn = env.write();
    // Ids become 1, 4, 7 and so on, so a mix-up of an item's position and its id would show.
    for (std::uint32_t id = 0; id < n; ++id) ASSERT_TRUE(writer.add_item(txn, id * 3 + 1, vectors[id]));
    // Copies of the callback share one generator and continue a single sequence, and the fixed
    // seed makes it repeatable.
    auto rng = std::make_shared<std::mt19937>(seed);
    IndexBuilder builder;
    builder.random = [rng] { return static_cast<std::uint32_t>((*rng)()); };
    auto built = writer.build(txn, builder);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    // Must come before the searches, which read in transactions of their own.
    ASSERT_TRUE(txn.commit());
  }
  for (const auto& query : testing::uniform_vectors(10, kDimensions, seed + 1)) {
    Bytes q = float_bytes(query);
    ItemNode query_item{D::header(q), q};
    std::vector<ScoredItem> all;
    for (std::uint32_t id = 0; id < n; ++id) {
      Bytes v = float_bytes(vectors[id]);
      all.push_back({D::distance(query_item, ItemNode{D::header(v), v}), id * 3 + 1});
    }
    // The scan uses the same pair order as the search, so ties fall the same way in both lists.
    std::sort(all.begin(), all.end(), pair_less);
    // For n = 1 or 2, k = 5 exceeds the stored items, and the expected list is cut to n.
    for (std::size_t k : {std::size_t{1}, std::size_t{5}, n}) {
      auto found = search<D>(env, query, k);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      std::vector<SearchResult> expected;
      for (std::size_t i = 0; i < std::min(k, n); ++i) expected.push_back({all[i].item, all[i].distance});
      EXPECT_EQ(*found, expected) << D::name() << " n=" << n << " k=" << k;
    }
  }
}

// The sizes stop at 50, the helper's default ef_search, so the result heap has room for every item
// and none is pushed out. Larger indexes could differ from the scan.
TEST(SearchTest, TinyBuiltIndexesGiveTheBruteForceOrder) {
  for (std::size_t n : {1u, 2u, 7u, 30u, 50u}) {
    expect_brute_force_order<Cosine>(n, static_cast<std::uint32_t>(n));
    expect_brute_force_order<Euclidean>(n, static_cast<std::uint32_t>(n + 100));
    expect_brute_force_order<Manhattan>(n, static_cast<std::uint32_t>(n + 200));
  }
}

}  // namespace
}  // namespace lorpex
