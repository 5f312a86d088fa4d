// The split, merge, rebalance and in-place thresholds of insert and delete,
// observed through page identity, page counts and the freed-page list.

#include <gtest/gtest.h>

#include "zelk/src/testing/tree_fixture.h"
#include "zelk/src/tree_store/btree_mutator.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

using testing::ByteString;
using testing::TreeFixture;

// The number fills the first 8 bytes of the 16, little-endian, which is where scan_keys and
// root_keys read it back. The last 8 bytes come from the zero pagination id, so keys differ only
// in that number.
ByteString k16(std::uint64_t i) {
  const auto bytes = TransactionIdWithPagination{i, 0}.to_bytes();
  return {bytes.begin(), bytes.end()};
}

// One tag byte, then the region as four little-endian bytes. A test that reads the region back
// from a stored key must therefore start at offset 1.
ByteString k5(std::uint32_t region) {
  const auto bytes = AllocatorStateKey{AllocatorStateKey::Tag::Region, region}.to_bytes();
  return {bytes.begin(), bytes.end()};
}

ByteString value_of(std::size_t size, std::uint8_t fill = 'v') { return ByteString(size, fill); }

// ASSERT_TRUE needs a void function and returns from this helper alone, so a failed insert marks
// the test as failed while the caller runs on.
void put(TreeFixture& f, const ByteString& key, std::size_t size) {
  auto old = f.tree.insert(key, value_of(size));
  ASSERT_TRUE(old.has_value()) << old.error().text();
}

std::vector<std::uint64_t> scan_keys(TreeFixture& f) {
  std::vector<std::uint64_t> keys;
  for (const auto& [k, v] : f.scan()) keys.push_back(le::u64(k, 0));
  return keys;
}

// The first 8 bytes of each key of the root branch, as numbers.
std::vector<std::uint64_t> root_keys(TreeFixture& f) {
  auto page = f.store->read_page(f.tree.root()->root, ReadHint::MaybeUncommitted);
  EXPECT_TRUE(page.has_value());
  auto branch = BranchView::open(page->bytes(), page->page_id(), f.tree.types());
  if (!branch) return {};
  std::vector<std::uint64_t> keys;
  for (std::uint32_t i = 0; i < branch->num_keys(); ++i) keys.push_back(le::u64(*branch->key(i), 0));
  return keys;
}

// The root is read afresh on each call, because an insert or a delete may have moved it to another
// page. MaybeUncommitted lets this work before a commit as well.
PageId root_child(TreeFixture& f, std::uint32_t i) {
  auto page = f.store->read_page(f.tree.root()->root, ReadHint::MaybeUncommitted);
  return *BranchView::open(page->bytes(), page->page_id(), f.tree.types())->child_page(i);
}

// Builds a committed tree of 16-byte keys: leaves of (key, value size) pairs
// under branches of `fanout` leaves each, under one root when there are several.
void install(TreeFixture& f, const std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>>& leaves,
             std::vector<std::size_t> fanout = {}) {
  const TreeTypes& t = f.tree.types();
  // last_key is the largest key below the page. It becomes the separator to the right of the page
  // when a parent is built over it.
  struct Node { PageId page; std::uint64_t last_key; };
  std::vector<Node> level;
  std::uint64_t count = 0;
  for (const auto& pairs : leaves) {
    std::vector<ByteString> keys, values;
    for (const auto& [k, size] : pairs) {
      keys.push_back(k16(k));
      values.push_back(value_of(size));
    }
    LeafWriter writer(*f.store, *f.tracker, t, pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) writer.push(keys[i], values[i]);
    auto page = writer.build();
    ASSERT_TRUE(page.has_value());
    // The pairs must be given in ascending order and no leaf may be empty, since the last pair is
    // taken as the largest.
    level.push_back({page->page_id(), pairs.back().first});
    count += pairs.size();
  }
  // With no fanout given, one branch takes all the leaves and becomes the root.
  if (fanout.empty()) fanout.push_back(level.size());
  // Each round groups the current level into branches of at most `per` children, and those
  // branches are the input of the next round. With 70 leaves and a fanout of {35, 100}, the first
  // round makes two branches of 35 and the second puts both under one root.
  for (std::size_t per : fanout) {
    std::vector<Node> up;
    for (std::size_t start = 0; start < level.size(); start += per) {
      const std::size_t end = std::min(level.size(), start + per);
      std::vector<ByteString> keys;
      BranchWriter writer(*f.store, *f.tracker, t, end - start);
      for (std::size_t i = start; i < end; ++i) {
        writer.push_child(level[i].page, kPlaceholderChecksum);
        // A branch of n children has n - 1 keys, so the last child gets none. Its largest key is
        // passed up as last_key instead and may separate this branch from its neighbour one level
        // higher.
        if (i + 1 < end) keys.push_back(k16(level[i].last_key));
      }
      for (const auto& k : keys) writer.push_key(k);
      auto page = writer.build();
      ASSERT_TRUE(page.has_value());
      up.push_back({page->page_id(), level[end - 1].last_key});
    }
    level = up;
  }
  // A fanout that leaves more than one page at the top would lose all but the first, so the shape
  // must have closed to a single root by now.
  ASSERT_EQ(level.size(), 1u);
  f.tree.set_root(TreeRoot{level[0].page, kPlaceholderChecksum, count});
  // The commit makes every page built here a committed one, so a later delete has to replace it
  // and queue the old page.
  f.commit();
}

// --- Insert ---------------------------------------------------------------

TEST(InsertThresholdTest, FreshLeafTakesPairsInPlaceCommittedLeafIsCopiedOnce) {
  TreeFixture f(kPageListTableTypes);
  put(f, k16(1), 10);
  const PageId first = f.tree.root()->root;
  put(f, k16(2), 10);
  EXPECT_EQ(f.tree.root()->root, first) << "a fresh leaf with room is edited in place";
  EXPECT_EQ(f.tracked_pages().size(), 1u);
  f.commit();
  put(f, k16(3), 10);
  const PageId copy = f.tree.root()->root;
  EXPECT_NE(copy, first) << "a committed leaf is never edited in place";
  EXPECT_EQ(f.tree.root()->checksum, kPlaceholderChecksum);
  put(f, k16(4), 10);
  EXPECT_EQ(f.tree.root()->root, copy) << "the copy is fresh and takes the next pair in place";
  std::lock_guard lock(f.freed->mutex);
  // One entry only: the insert of key 3 replaced the committed leaf, and the insert of key 4
  // changed the copy in place, which frees nothing.
  EXPECT_EQ(f.freed->pages, std::vector<PageId>{first});
}

TEST(InsertThresholdTest, RebuiltLeafSplitsOnlyAbovePageSize) {
  // Two pairs of 16-byte keys: 4 + 2 * 20 + values.
  const std::pair<std::size_t, std::size_t> cases[] = {{2052, 1}, {2053, 2}};
  // With a first value of 2000 bytes, 4 + 40 + 2000 + 2052 is 4096, exactly a page, and the leaf
  // stays whole. One byte more makes 4097, and a root appears over two leaves.
  for (const auto& [second, height] : cases) {
    TreeFixture f(kPageListTableTypes);
    put(f, k16(1), 2000);
    f.commit();
    put(f, k16(2), second);
    EXPECT_EQ(f.shape().height(), height) << second;
    EXPECT_EQ(scan_keys(f), (std::vector<std::uint64_t>{1, 2}));
  }
}

TEST(InsertThresholdTest, FiveRowsOf802BytesSplitThreeAndTwo) {
  TreeFixture f(kPageListTableTypes);
  // A row takes 20 + 802 = 822 bytes. Four rows use 4 + 3288 = 3292 bytes and fit; the fifth
  // brings the leaf to 4114, over the 4096 of a page.
  for (std::uint64_t i = 0; i < 4; ++i) put(f, k16(i), 802);
  EXPECT_EQ(f.shape().height(), 1u);
  put(f, k16(4), 802);
  ASSERT_EQ(f.shape().height(), 2u);
  // The separator is the last key of the left leaf, so 2 means that rows 0 to 2 went left and rows
  // 3 and 4 went right.
  EXPECT_EQ(root_keys(f), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(f.pages_accounted());
}

TEST(InsertThresholdTest, OnePairLeafOfAPageGetsANeighbour) {
  struct Case { std::uint32_t new_key; std::size_t big_value; bool sibling; std::uint32_t separator; };
  // A 5-byte key with a 5000-byte value uses 5013 bytes; with 4082 it uses 4095.
  const Case cases[] = {{3, 5000, true, 3}, {9, 5000, true, 5}, {3, 4082, false, 0}};
  for (const auto& c : cases) {
    TreeFixture f(kAllocatorStateTypes);
    put(f, k5(5), c.big_value);
    f.commit();
    const TreeRoot big = *f.tree.root();
    put(f, k5(c.new_key), 10);
    ASSERT_EQ(f.shape().height(), 2u);
    auto page = f.store->read_page(f.tree.root()->root, ReadHint::MaybeUncommitted);
    auto branch = BranchView::open(page->bytes(), page->page_id(), f.tree.types());
    ASSERT_TRUE(branch.has_value());
    if (c.sibling) {
      // Index of the untouched leaf: key 3 sorts before 5 and pushes it to child 1, while key 9
      // goes after it and leaves it at child 0.
      const std::uint32_t kept = c.new_key < 5 ? 1 : 0;
      EXPECT_EQ(*branch->child_page(kept), big.root);
      // The page was not written, so the parent can carry over the committed checksum along with
      // the page id.
      EXPECT_EQ(*branch->child_checksum(kept), big.checksum);
      EXPECT_EQ(le::u32(*branch->key(0), 1), c.separator);
      EXPECT_FALSE(f.in_freed_list(big.root));
    } else {
      EXPECT_TRUE(f.in_freed_list(big.root));
    }
    EXPECT_TRUE(f.pages_accounted());
  }
}

TEST(InsertThresholdTest, ReplacingTheOnlyPairWithALargeValueNeverSplits) {
  TreeFixture f(kTextTableTypes);
  ASSERT_TRUE(f.tree.insert(as_bytes("k"), as_bytes("small")).has_value());
  f.commit();
  // The key is found, so the new value replaces the old and the leaf still holds a single pair,
  // with nothing to divide. It grows to a larger page instead: 9000 bytes exceed the 8192 of order
  // 1, hence order 2.
  ASSERT_TRUE(f.tree.insert(as_bytes("k"), value_of(9000)).has_value());
  EXPECT_EQ(f.shape().height(), 1u);
  EXPECT_EQ(f.tree.root()->root.order, 2);
}

// --- Delete ---------------------------------------------------------------

struct DeleteCase {
  const char* name;
  std::size_t kept_value;  // the other pair leaves 4 + 20 + kept_value bytes
  bool committed;
  bool in_place;
};

TEST(DeleteThresholdTest, InPlaceWhileHalfAPageRemains) {
  // What remains is 24 bytes plus the kept value: 2048 for 2024, exactly half a page, 2047 for
  // 2023, and 1364 for 1340, just under a third of 4096. The last row repeats the first size to
  // show that a committed leaf is replaced whatever its fill.
  const DeleteCase cases[] = {
      {"exactly half a page remains", 2024, false, true},
      {"one byte under half a page", 2023, false, false},
      {"under a third of a page", 1340, false, false},
      {"a committed leaf", 2024, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture f(kPageListTableTypes);
    put(f, k16(1), c.kept_value);
    ASSERT_TRUE(f.tree.insert(k16(2), value_of(30, 'r')).has_value());
    if (c.committed) f.commit();
    const PageId before = f.tree.root()->root;
    auto removed = f.tree.remove(k16(2));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    ValueGuard guard = std::move(**removed);
    EXPECT_EQ(testing::to_bytes(guard.value()), value_of(30, 'r'));
    // The length drops as soon as remove returns, even when the pair itself is still in the page.
    EXPECT_EQ(f.tree.len(), 1u);
    EXPECT_EQ(f.tree.root()->checksum, kPlaceholderChecksum);
    EXPECT_EQ(guard.removes_entry(), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(f.tree.root()->root, before);
      // Bytes 2 and 3 of a leaf hold its pair count. An in-place delete leaves the pair there so
      // that the guard can still show the value, and takes it out when the guard goes.
      EXPECT_EQ(le::u16(guard.page().bytes(), 2), 2u) << "the pair stays until the guard is released";
      { ValueGuard released = std::move(guard); }
      EXPECT_EQ(f.page_byte(before, 2), 1u);
    } else {
      // A fresh leaf is freed at once, so its page may come back as the new leaf.
      if (c.committed) {
        EXPECT_NE(f.tree.root()->root, before);
      }
      // Only a committed page is queued in the freed list; a page of the running transaction can
      // be given back directly.
      EXPECT_EQ(f.in_freed_list(before), c.committed);
      EXPECT_EQ(f.tracked_pages().size(), c.committed ? 2u : 1u);
      { ValueGuard released = std::move(guard); }
    }
    EXPECT_EQ(scan_keys(f), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(f.pages_accounted());
  }
}

struct MergeCase {
  const char* name;
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> leaves;
  std::uint64_t removed;
  std::vector<std::uint64_t> root_keys_after;  // empty: the root is a leaf
};

TEST(DeleteThresholdTest, MergesAndRebalances) {
  // In the third case the leaf left with key 2 has 1024 bytes, under a third of a page. Merged
  // with its partner it would need 4 + 60 + 5000 = 5064 bytes, so it is split again into {2, 3}
  // and {4}, and 3 becomes the new separator beside 4.
  const MergeCase cases[] = {
      {"underfull child 0 merges with child 1, own pairs first",
       {{{1, 10}, {2, 10}}, {{3, 1500}, {4, 10}}, {{5, 3000}}}, 1, {4}},
      {"underfull child 1 merges with child 0, partner's pairs first",
       {{{1, 10}, {2, 10}}, {{3, 10}, {4, 10}}, {{5, 3000}}}, 4, {4}},
      {"merged leaf over a page splits and its separator enters the parent",
       {{{1, 10}, {2, 1000}}, {{3, 2000}, {4, 2000}}, {{5, 10}}}, 1, {3, 4}},
      {"emptied last child takes the key before it", {{{1, 3000}}, {{2, 3000}}, {{5, 3000}}}, 5, {1}},
      {"emptied child 0 takes its own key", {{{1, 3000}}, {{2, 3000}}, {{5, 3000}}}, 1, {2}},
      {"two children, one emptied: the root collapses", {{{1, 3000}}, {{2, 3000}}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture f(kPageListTableTypes);
    install(f, c.leaves);
    std::vector<std::uint64_t> expected;
    for (const auto& leaf : c.leaves) {
      for (const auto& [k, size] : leaf) {
        if (k != c.removed) expected.push_back(k);
      }
    }
    auto removed = f.tree.remove(k16(c.removed));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    // Releases the guard, and the page it holds, before the tree is scanned and its pages are
    // counted.
    removed->reset();
    EXPECT_EQ(scan_keys(f), expected);
    if (c.root_keys_after.empty()) {
      EXPECT_EQ(f.shape().height(), 1u);
    } else {
      EXPECT_EQ(root_keys(f), c.root_keys_after);
    }
    EXPECT_TRUE(f.pages_accounted());
  }
}

TEST(DeleteThresholdTest, PartnerWithOneLargePairIsLeftAlone) {
  TreeFixture f(kPageListTableTypes);
  // Removing key 1 leaves 34 bytes in child 0, which is underfull, but its partner holds one pair
  // of 5024 bytes, more than a page.
  install(f, {{{1, 10}, {2, 10}}, {{3, 5000}}, {{5, 10}}});
  const PageId underfull = root_child(f, 0), big = root_child(f, 1);
  auto removed = f.tree.remove(k16(1));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  removed->reset();
  EXPECT_EQ(root_keys(f), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(root_child(f, 1), big);
  EXPECT_FALSE(f.in_freed_list(big));
  // The underfull leaf is still rewritten without key 1, so its committed page is queued although
  // no merge took place and the separators stay the same.
  EXPECT_TRUE(f.in_freed_list(underfull));
  EXPECT_NE(root_child(f, 0), underfull);
  EXPECT_TRUE(f.pages_accounted());
}

// A branch of 16-byte keys is underfull up to 33 keys (1352 bytes), not at 34
// (1392): only an underfull one merges with its partner, here collapsing the root.
TEST(DeleteThresholdTest, BranchUnderfullBelowAThirdOfAPage) {
  const std::pair<std::size_t, std::size_t> cases[] = {{34, 2}, {35, 3}};
  for (const auto& [keys_before, height_after] : cases) {
    TreeFixture f(kPageListTableTypes);
    std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> leaves;
    // One pair per leaf, so removing a key empties its leaf and costs the branch above exactly one
    // key. The extra 35 leaves form the second branch, with 34 keys, which is not underfull
    // itself.
    for (std::uint64_t i = 0; i < keys_before + 1 + 35; ++i) leaves.push_back({{i, 10}});
    install(f, leaves, {keys_before + 1, 100});
    ASSERT_EQ(f.shape().height(), 3u);
    auto removed = f.tree.remove(k16(0));
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    removed->reset();
    // From 34 keys the first branch drops to 33 and merges: 33 + 34 keys and the separator from
    // the root make 68, or 2752 bytes, which fit one page, so the old root goes. From 35 it drops
    // to 34 and the height stays 3.
    EXPECT_EQ(f.shape().height(), height_after) << keys_before;
    EXPECT_EQ(scan_keys(f).size(), leaves.size() - 1);
    EXPECT_TRUE(f.pages_accounted());
  }
}

TEST(DeleteThresholdTest, WithoutModifyUncommittedEveryReplacedPageIsQueued) {
  TreeFixture f(kPageListTableTypes);
  // Two such pairs exceed a page, so each ends up in a leaf of its own under a root branch, all
  // uncommitted.
  put(f, k16(1), 3000);
  put(f, k16(2), 3000);
  put(f, k16(3), 3000);
  const PageId leaf = root_child(f, 0);
  ASSERT_TRUE(f.store->is_uncommitted(leaf));
  // The mutator works on this copy of the root, so f.tree still names the old root page when it is
  // looked up in the freed list below.
  std::optional<TreeRoot> root = f.tree.root();
  // The mutator gets the freed list directly, so the lock is held from here through the checks at
  // the end.
  std::lock_guard lock(f.freed->mutex);
  // The final false turns off changes to uncommitted pages: the leaf and the root are replaced and
  // queued as if committed, though both belong to this transaction.
  TreeMutator mutator(root, *f.store, f.freed->pages, *f.tracker, f.tree.types(), false);
  auto removed = mutator.remove(k16(1));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_FALSE(removed->value().removes_entry());
  EXPECT_NE(std::find(f.freed->pages.begin(), f.freed->pages.end(), leaf), f.freed->pages.end());
  EXPECT_NE(std::find(f.freed->pages.begin(), f.freed->pages.end(), f.tree.root()->root), f.freed->pages.end());
}

}  // namespace
}  // namespace zelk
