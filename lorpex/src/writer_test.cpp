/*
 * Checks which records IndexWriter leaves in an LMDB environment after adds, deletes and clears,
 * and which vectors it refuses. The fixture owns a temporary environment and a two-dimensional
 * cosine writer for index 0; in_write commits one transaction, and keys() then lists what is
 * stored, so a test can compare whole key lists. Two further tests cover the order of prefix walks
 * and deletion during a walk. The last test uses a small environment of its own to run out of map
 * space.
 */
#include "lorpex/src/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lorpex/src/metadata.h"
#include "lorpex/src/testing/temp_env.h"

namespace lorpex {
namespace {

using testing::TempEnvironment;

class WriterTest : public ::testing::Test {
 protected:
  // Every record of index `index` in key order.
  std::vector<NodeKey> keys(std::uint16_t index = 0) {
    auto txn = env_.read();
    std::vector<NodeKey> out;
    // The expected lists in the tests rely on this order of modes: an item's Updated marker comes
    // before its Links, and those before the Item.
    for (NodeMode mode : {NodeMode::Metadata, NodeMode::Updated, NodeMode::Links, NodeMode::Item}) {
      auto iter = iter_index_mode_prefix(txn, env_.db(), index, mode);
      while (true) {
        auto record = iter->next();
        EXPECT_TRUE(record.has_value());
        // Stops on an error as well as at the end, so a failing read cannot loop for ever.
        if (!record || !*record) break;
        out.push_back((*record)->key);
      }
    }
    return out;
  }

  // A failed ASSERT inside f leaves f alone, so the commit below still runs.
  template <class F>
  void in_write(F&& f) {
    WriteTxn txn = env_.write();
    f(txn);
    ASSERT_TRUE(txn.commit().has_value());
  }

  // Must be declared before writer_, whose initializer takes the database handle from it.
  TempEnvironment env_;
  IndexWriter<Cosine> writer_{env_.db(), 2};
};

TEST_F(WriterTest, RefusesOtherLengthsAndWritesNothing) {
  IndexWriter<Euclidean> four(env_.db(), 4);
  in_write([&](WriteTxn& txn) {
    auto added = four.add_item(txn, 1, std::vector<float>{1, 2, 3});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().text(), "Invalid vector dimensions. Got 3 but expected 4");
    // The empty vector does match a length of 0, so this shows that zero dimensions are refused in
    // their own right.
    IndexWriter<Euclidean> none(env_.db(), 0);
    EXPECT_TRUE(none.add_item(txn, 1, std::vector<float>{}).error().is<IndexError::UnsupportedDimensions>());
  });
  // The transaction was committed, so the empty list shows that the refused calls themselves put
  // nothing.
  EXPECT_TRUE(keys().empty());
}

// An index recreated with other dimensions over stored items must not mix lengths.
TEST_F(WriterTest, RefusesLengthsOtherThanTheStoredItemsWhateverItsOwnDimensions) {
  in_write([&](WriteTxn& txn) { ASSERT_TRUE(writer_.add_item(txn, 5, std::vector<float>{1, 2})); });
  IndexWriter<Cosine> three(env_.db(), 3);
  in_write([&](WriteTxn& txn) {
    // The vector fits the three dimensions of this writer; it is the stored item 5, of length 2,
    // that refuses it.
    EXPECT_EQ(three.add_item(txn, 6, std::vector<float>{1, 2, 3}).error().text(),
              "Invalid vector dimensions. Got 3 but expected 2");
    std::vector<float> v{1, 2, 3};
    EXPECT_EQ(three.add_items(txn, std::vector<ItemVector>{{6, v}}).error().text(),
              "Invalid vector dimensions. Got 3 but expected 2");
    EXPECT_EQ(three.add_item(txn, 5, std::vector<float>{1, 2, 3}).error().text(),
              "Invalid vector dimensions. Got 3 but expected 2")
        << "replacing the only item keeps its length too";
  });
  // What is left comes from the first transaction alone: the marker of item 5 and the item.
  EXPECT_EQ(keys(), (std::vector<NodeKey>{NodeKey::updated(0, 5), NodeKey::item_key(0, 5)}));
}

TEST_F(WriterTest, RefusesVectorsThatPoisonDistances) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    const char* cosine;     // the cosine writer's refusal, or nullptr
    const char* euclidean;  // the Euclidean writer's
  };
  const char* non_finite = "invalid vector: components must be finite numbers";
  // Only the cosine writer refuses {0, 0}. The value 1e-40f is subnormal but not zero, so the last
  // vector is not all zeros and both writers take it.
  const Case cases[] = {
      {{nan, 1}, non_finite, non_finite},
      {{1, -inf}, non_finite, non_finite},
      {{0, 0}, "invalid vector: a cosine vector must not be all zeros", nullptr},
      {{0, 1e-40f}, nullptr, nullptr},
  };
  IndexWriter<Euclidean> euclidean(env_.db(), 2);
  const std::vector<float> clean{1, 1};
  for (const Case& c : cases) {
    WriteTxn txn = env_.write();  // aborted when dropped
    // The valid vector comes first, so a refusal of the batch must come from its second item.
    const ItemVector batch[] = {{1, clean}, {2, c.vector}};
    // All three calls run, in this order and in one transaction, before the first result is
    // examined. Every vector has two components, so items stored by an earlier call never cause a
    // length refusal.
    for (auto [result, refusal] : {std::pair{writer_.add_item(txn, 2, c.vector), c.cosine},
                                   std::pair{writer_.add_items(txn, batch), c.cosine},
                                   std::pair{euclidean.add_item(txn, 2, c.vector), c.euclidean}}) {
      if (refusal == nullptr) {
        EXPECT_TRUE(result.has_value()) << c.vector[0] << "," << c.vector[1];
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), refusal);
      }
    }
  }
}

TEST_F(WriterTest, AddingTwiceReplacesTheVectorAndKeepsOneMarker) {
  in_write([&](WriteTxn& txn) {
    ASSERT_TRUE(writer_.add_item(txn, 7, std::vector<float>{3, 4}).has_value());
    ASSERT_TRUE(writer_.add_item(txn, 7, std::vector<float>{6, 8}).has_value());
  });
  // Both writes produce the same two keys, so the second replaces the records of the first.
  EXPECT_EQ(keys(), (std::vector<NodeKey>{NodeKey::updated(0, 7), NodeKey::item_key(0, 7)}));
  auto txn = env_.read();
  EncodedKey key = encode_node_key(NodeKey::item_key(0, 7));
  auto node = decode_item_node(**get(txn, env_.db(), key), 2);
  ASSERT_TRUE(node.has_value());
  // The norm of {6, 8} is the root of 36 + 64, which is 10; the replaced {3, 4} would have given
  // 5.
  EXPECT_EQ(node->header, 10.0f);  // the cosine header is the norm
  EXPECT_EQ(node->component(1), 8.0f);
}

TEST_F(WriterTest, DeletingKeepsLinksAndMarksOnlyWhenAnItemWasThere) {
  in_write([&](WriteTxn& txn) {
    ASSERT_TRUE(writer_.add_item(txn, 5, std::vector<float>{1, 0}).has_value());
    // Put directly, so the test has a Links record without running a build.
    ASSERT_TRUE(put_node(txn, env_.db(), NodeKey::links(0, 5, 0), LinksNode{}).has_value());
  });
  in_write([&](WriteTxn& txn) {
    EXPECT_EQ(writer_.del_item(txn, 5), true);
    // The first delete is already visible inside the same transaction, so the second finds
    // nothing.
    EXPECT_EQ(writer_.del_item(txn, 5), false);
    EXPECT_EQ(writer_.del_item(txn, 6), false);
  });
  // The Item is gone while its Links record remains, and id 6, which was never stored, has no
  // marker.
  EXPECT_EQ(keys(), (std::vector<NodeKey>{NodeKey::updated(0, 5), NodeKey::links(0, 5, 0)}));
}

TEST_F(WriterTest, ClearEmptiesOnlyItsOwnIndex) {
  // Clearing an index without records has to succeed too.
  in_write([&](WriteTxn& txn) { ASSERT_TRUE(writer_.clear(txn).has_value()); });
  // Shares the database and differs in the index number, 1 instead of 0.
  IndexWriter<Cosine> other(env_.db(), 2, 1);
  Bitmap items;
  in_write([&](WriteTxn& txn) {
    ASSERT_TRUE(writer_.add_item(txn, 1, std::vector<float>{1, 0}).has_value());
    ASSERT_TRUE(put_node(txn, env_.db(), NodeKey::links(0, 1, 0), LinksNode{}).has_value());
    // With the metadata in place, index 0 holds a record of each mode that keys() walks, so the
    // clear has to reach them all.
    ASSERT_TRUE(put_index_metadata(txn, env_.db(), 0, {"cosine", 2, items, {}, 0}).has_value());
    ASSERT_TRUE(put_index_version(txn, env_.db(), 0, kCurrentVersion).has_value());
    ASSERT_TRUE(other.add_item(txn, 1, std::vector<float>{1, 0}).has_value());
  });
  in_write([&](WriteTxn& txn) { ASSERT_TRUE(writer_.clear(txn).has_value()); });
  EXPECT_TRUE(keys(0).empty());
  // The other index keeps its Updated marker and its Item.
  EXPECT_EQ(keys(1).size(), 2u);
}

TEST_F(WriterTest, ModePrefixWalksYieldAscendingIds) {
  in_write([&](WriteTxn& txn) {
    // Added out of order, so the ascending result must come from the keys. Compared as text, 300
    // would come before 9.
    for (std::uint32_t id : {9u, 2u, 300u}) {
      ASSERT_TRUE(writer_.add_item(txn, id, std::vector<float>{1, 1}).has_value());
    }
  });
  auto txn = env_.read();
  auto iter = iter_index_mode_prefix(txn, env_.db(), 0, NodeMode::Updated);
  std::vector<std::uint32_t> ids;
  while (auto record = *iter->next()) ids.push_back(record->key.item);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 9, 300}));
}

TEST_F(WriterTest, DeletingUnderAPrefixWalkYieldsTheFollowingRecord) {
  in_write([&](WriteTxn& txn) {
    for (std::uint32_t id = 0; id < 6; ++id) {
      ASSERT_TRUE(writer_.add_item(txn, id, std::vector<float>{1, 1}).has_value());
    }
  });
  in_write([&](WriteTxn& txn) {
    // Limited to Item records, so the Updated markers stay out of the walk and are not deleted.
    auto iter = iter_index_prefix(txn, env_.db(), 0, NodeMode::Item);
    std::vector<std::uint32_t> seen;
    while (auto record = *iter->next()) {
      seen.push_back(record->key.item);
      // Ids 0, 2 and 4 are deleted. If the walk skipped the record after a deleted one, `seen`
      // would lack 1, 3 and 5.
      if (record->key.item % 2 == 0) {
        ASSERT_EQ(iter->delete_current(), true);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  });
  // Six Updated markers from the adds, plus the remaining items 1, 3 and 5.
  EXPECT_EQ(keys().size(), 6u + 3u);
}

TEST(WriterMapFullTest, AFullMapIsAnLmdbError) {
  // The map is 64 KiB and each vector takes 256 * 4 = 1024 bytes, so fewer than 1000 items can
  // fit.
  TempEnvironment env({.map_size = std::size_t{64} << 10, .flags = MDB_NOTLS});
  IndexWriter<Manhattan> writer(env.db(), 256);
  std::vector<float> v(256, 1.0f);
  WriteTxn txn = env.write();
  // Starts out as a success, which lets the loop begin; the loop ends at the first add that fails.
  std::expected<void, IndexError> added;
  for (std::uint32_t id = 0; added && id < 1000; ++id) added = writer.add_item(txn, id, v);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().is<IndexError::Lmdb>());
  EXPECT_EQ(added.error().text(), "MDB_MAP_FULL: Environment mapsize limit reached");
}

}  // namespace
}  // namespace lorpex
