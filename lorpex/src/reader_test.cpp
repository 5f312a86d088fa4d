/*
 * Checks what IndexReader::open refuses and copies, how item_vector treats damaged values, and how
 * the prefetch reads its budget and picks pages. The reader tests write a small graph with
 * HandGraph into a temporary environment, sometimes change it through a writer or raw values, and
 * then open it. The prefetch tests use tables of cases for the pure functions and one full open
 * with the budget set in the process environment.
 */
#include "lorpex/src/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lorpex/src/log.h"
#include "lorpex/src/testing/hand_graph.h"
#include "lorpex/src/writer.h"

namespace lorpex {
namespace {

using testing::HandGraph;
using testing::TempEnvironment;

// The read transaction ends when this returns, so tests that use it look only at the error or at
// fields the reader owns. A test that reads values opens its own transaction.
template <Distance D>
std::expected<IndexReader<D>, IndexError> open_reader(const TempEnvironment& env) {
  ReadTxn txn = env.read();
  return IndexReader<D>::open(txn, env.db());
}

// One environment goes through the states in turn, each step relying on the one before: empty,
// built for Euclidean, changed by an added item, then cleared.
TEST(ReaderTest, RefusesIndexesNeverBuiltChangedOrOfAnotherDistance) {
  TempEnvironment env;
  EXPECT_EQ(open_reader<Cosine>(env).error().text(),
            "Metadata are missing on index 0, You must build your database before attempting to read it");

  HandGraph<Euclidean> graph;
  graph.items = {{1, {1, 0}}};
  graph.entry_points = {1};
  graph.write(env);
  // In the message, "Got" is the distance of the reader and "expected" is the one stored in the
  // metadata.
  EXPECT_EQ(open_reader<Cosine>(env).error().text(),
            "Invalid distance provided. Got cosine but expected euclidean");
  ASSERT_TRUE(open_reader<Euclidean>(env).has_value());

  IndexWriter<Euclidean> writer(env.db(), 2);
  {
    WriteTxn txn = env.write();
    ASSERT_TRUE(writer.add_item(txn, 2, std::vector<float>{0, 1}));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(open_reader<Euclidean>(env).error().text(),
            "The graph has not been built after an update on index 0");
  {
    WriteTxn txn = env.write();
    ASSERT_TRUE(writer.clear(txn));
    ASSERT_TRUE(txn.commit());
  }
  // The metadata check comes before the marker check in open, so a cleared index reports
  // MissingMetadata and not NeedBuild.
  EXPECT_TRUE(open_reader<Euclidean>(env).error().is<IndexError::MissingMetadata>());
}

TEST(ReaderTest, CopiesTheStoredGraphDescription) {
  TempEnvironment env;
  HandGraph<Manhattan> graph;
  graph.dimensions = 3;
  graph.items = {{4, {1, 2, 3}}, {9, {0, 0, 0}}};
  // Given in descending order to show that entry points keep their stored order, while the item
  // bitmap below lists its ids ascending.
  graph.entry_points = {9, 4};
  graph.max_level = 1;
  graph.links = {{{9, 1}, {4}}, {{4, 1}, {9}}};
  graph.write(env);
  auto reader = open_reader<Manhattan>(env);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->entry_points, (std::vector<std::uint32_t>{9, 4}));
  EXPECT_EQ(bitmap_ids(reader->items), (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(reader->dimensions, 3u);
  EXPECT_EQ(reader->max_level, 1u);
  EXPECT_EQ(reader->version, kCurrentVersion);

  // The version is deleted and the index opened inside the same uncommitted write transaction.
  // This also covers opening without a snapshot, since snapshot_for gives none for a write
  // transaction.
  WriteTxn txn = env.write();
  EncodedKey version = encode_node_key(NodeKey::version(0));
  ASSERT_TRUE(del(txn, env.db(), version));
  auto without_version = IndexReader<Manhattan>::open(txn, env.db());
  ASSERT_TRUE(without_version.has_value());
  EXPECT_EQ(without_version->version, Version{});
}

TEST(ReaderTest, ItemVectorsAndDamagedItemValues) {
  TempEnvironment env;
  HandGraph<Cosine> graph;
  graph.items = {{1, {0.5f, -2.0f}}};
  graph.entry_points = {1};
  graph.write(env);
  // Three kinds of damage under Item keys: item 2 holds a Links node, item 3 has three components
  // where the index has two, and item 4 is a tag byte followed by 2 of the 4 header bytes.
  testing::put_raw(env, NodeKey::item_key(0, 2), encode_links_node(Bitmap()));
  std::vector<float> three{1, 2, 3};
  testing::put_raw(env, NodeKey::item_key(0, 3), encode_item_node(0.0f, float_bytes(three)));
  testing::put_raw(env, NodeKey::item_key(0, 4), ByteBuffer{0, 0, 0});

  ReadTxn txn = env.read();
  auto reader = IndexReader<Cosine>::open(txn, env.db());
  ASSERT_TRUE(reader.has_value());
  // The outer dereference unwraps the expected, the inner one the optional. Item 7 was never
  // written and item 2 is not an Item node, so both give an empty optional and no error.
  EXPECT_EQ(**reader->item_vector(txn, 1), (std::vector<float>{0.5f, -2.0f}));
  EXPECT_FALSE(reader->item_vector(txn, 7)->has_value());
  EXPECT_FALSE(reader->item_vector(txn, 2)->has_value());
  EXPECT_EQ(reader->item_vector(txn, 3).error().text(),
            "error while decoding: Invalid node decoding: item of 3 components in an index of 2 dimensions");
  EXPECT_EQ(reader->item_vector(txn, 4).error().text(),
            "error while decoding: Invalid node decoding: item header needs 4 bytes but 2 are stored");
}

TEST(PrefetchTest, BudgetText) {
  struct Case {
    const char* text;
    std::uint64_t budget;
  };
  // The null text stands for an unset variable. The largest 64-bit value, 18446744073709551615, is
  // accepted, and one more gives 0 instead of wrapping or stopping at the maximum.
  const Case cases[] = {{nullptr, 0},    {"", 0},     {"0", 0},         {"abc", 0},
                        {"-5", 0},       {"+", 0},    {"+8192", 8192},  {"4096", 4096},
                        {"12x", 0},      {" 1", 0},   {"18446744073709551615", 18446744073709551615u},
                        {"18446744073709551616", 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_prefetch_budget(c.text), c.budget) << (c.text ? c.text : "unset");
}

TEST(PrefetchTest, AdvisesTheValuesOwnPagesClippedToTheMap) {
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kMap = 0x10000;
  constexpr std::uintptr_t kMapEnd = kMap + 16 * kPage;
  struct Case {
    std::uintptr_t value;
    std::size_t length;
    PageRange range;
  };
  // The second value starts 10 bytes before a page boundary and ends 10 bytes after it, so it
  // takes two pages. The third fills exactly one page and does not pull in the next. The last
  // starts 10 bytes before the map and reaches 90 bytes into it, yet gives an empty range, because
  // the start decides.
  const Case cases[] = {
      {kMap + 100, 200, {kMap, kPage}},
      {kMap + kPage - 10, 20, {kMap, 2 * kPage}},
      {kMap + 2 * kPage, kPage, {kMap + 2 * kPage, kPage}},
      {kMapEnd - 10, 100, {kMapEnd - kPage, kPage}},
      {kMapEnd + 10, 100, {0, 0}},
      {kMap - 10, 100, {0, 0}},
  };
  for (const Case& c : cases) {
    PageRange range = advice_range(c.value, c.length, kPage, kMap, kMapEnd);
    EXPECT_EQ(range.begin, c.range.begin) << c.value;
    EXPECT_EQ(range.length, c.range.length) << c.value;
  }
}

std::vector<std::string> g_events;
void record_event(LogLevel, std::string_view target, std::string_view message,
                  std::span<const LogField> fields) {
  g_events.push_back(std::string(target) + " " + std::string(message));
}

TEST(PrefetchTest, OpensWithABudgetOverAnUpperLayerGraph) {
  TempEnvironment env;
  HandGraph<Euclidean> graph;
  for (std::uint32_t id = 0; id < 40; ++id) graph.items[id] = {float(id), 1};
  graph.links[{0, 1}] = {1, 2};
  graph.links[{1, 1}] = {0};
  graph.links[{2, 1}] = {0};
  // Layer 0 is a ring: item 0 links to 1 and 39, item 39 to 0 and 38. Layer 1 holds only items 0,
  // 1 and 2, so the prefetch has an upper layer to go through.
  for (std::uint32_t id = 0; id < 40; ++id) graph.links[{id, 0}] = {(id + 1) % 40, (id + 39) % 40};
  graph.entry_points = {0};
  graph.max_level = 1;
  graph.write(env);
  g_events.clear();
  // Set after the graph is written, so only events from the opens are recorded, down to the lowest
  // level asked for.
  set_log_sink(record_event, LogLevel::Trace);
  for (const char* budget : {"4096", "1048576"}) {
    setenv("LORPEX_READER_PREFETCH_MEMORY", budget, 1);
    // EXPECT and not ASSERT, so that a failed open still reaches the lines that unset the variable
    // and remove the sink, which later tests would otherwise inherit.
    EXPECT_TRUE(open_reader<Euclidean>(env).has_value());
  }
  unsetenv("LORPEX_READER_PREFETCH_MEMORY");
  set_log_sink(nullptr);
  EXPECT_TRUE(g_events.empty());
}

}  // namespace
}  // namespace lorpex
