// Byte layouts of leaf and branch pages, their views over damaged bytes,
// the layout check's texts, and the builders' split points.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>

#include "zelk/src/testing/tree_fixture.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

using testing::ByteString;
using testing::to_bytes;

// The expected messages below print this id as r0.17/0, so a change here must be carried into
// those texts.
const PageId kId{0, 17, 0};

// The entries borrow the bytes of `pairs`, which outlive the encoding, while the returned page
// owns its bytes. It starts zeroed and is usually much longer than the leaf inside it.
ByteString leaf_of(const TreeTypes& types, const std::vector<std::pair<ByteString, ByteString>>& pairs,
                   std::size_t page_len = 4096) {
  std::vector<LeafEntry> entries;
  for (const auto& [k, v] : pairs) entries.push_back({k, v});
  ByteString page(page_len, 0);
  encode_leaf(page, types, entries);
  return page;
}

// With variable keys and values, a leaf is a 4-byte head, n key ends, n value ends, the keys, then
// the values. Ends count from the page start, so the data of one pair begins at 4 + 4 + 4 = 12,
// and an empty pair stores 12 twice.
TEST(NodePageTest, LeafLayouts) {
  {
    const ByteString page = leaf_of(kTextTableTypes, {{{}, {}}});
    EXPECT_EQ(ByteString(page.begin(), page.begin() + 12), (ByteString{1, 0, 1, 0, 12, 0, 0, 0, 12, 0, 0, 0}));
    EXPECT_EQ(*checked_used_length(page, kId, kTextTableTypes), 12u);
  }
  {
    const ByteString page = leaf_of(kTextTableTypes, {{to_bytes("abc"), to_bytes("hello")}});
    EXPECT_EQ(le::u32(page, 4), 15u);
    EXPECT_EQ(le::u32(page, 8), 20u);
    EXPECT_EQ(*checked_used_length(page, kId, kTextTableTypes), 20u);
  }
  {
    // Fixed 8-byte keys: no key offsets; value offsets from byte 4, first key at 4 + 4n.
    const auto k1 = u64_to_bytes(1), k2 = u64_to_bytes(2);
    const ByteString page = leaf_of(kSavepointTableTypes, {{{k1.begin(), k1.end()}, to_bytes("x")},
                                                           {{k2.begin(), k2.end()}, to_bytes("yz")}});
    // Two value ends fill bytes 4 to 11 and two keys fill bytes 12 to 27, so the values start at
    // 28 and end at 29 and 31.
    EXPECT_EQ(le::u32(page, 4), 4u + 8 + 16 + 1);
    EXPECT_EQ(le::u32(page, 8), 4u + 8 + 16 + 3);
    EXPECT_EQ(page[12], 1);
    auto view = LeafView::open(page, kId, kSavepointTableTypes);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->key_data_start(), 12u);
    // Pair 1 counts its 8 key bytes and 2 value bytes, but not its 4-byte end offset. Both pairs
    // together give 31 - 12 = 19.
    EXPECT_EQ(*view->length_of_pairs(1, 2), 10u);
    EXPECT_EQ(*view->length_of_pairs(0, 2), *view->total_length() - view->key_data_start());
  }
}

// A branch is an 8-byte head, 16-byte checksums, 8-byte packed child ids, key ends, then keys. Two
// children put the ids at 8 + 2 * 16 = 40, the single key end at 40 + 2 * 8 = 56 and the key in
// bytes 60 to 63.
TEST(NodePageTest, BranchOfOneVariableKey) {
  ByteString page(4096, 0);
  const std::vector<BranchChild> children{{PageId{0, 3, 0}, 11}, {PageId{1, 4, 2}, 12}};
  const std::vector<Bytes> keys{as_bytes("abcd")};
  encode_branch(page, kTextTableTypes, children, keys);
  EXPECT_EQ(le::u128(page, 8), 11u);
  EXPECT_EQ(le::u128(page, 24), 12u);
  EXPECT_EQ(PageId::from_packed(le::u64(page, 40)), (PageId{0, 3, 0}));
  EXPECT_EQ(PageId::from_packed(le::u64(page, 48)), (PageId{1, 4, 2}));
  EXPECT_EQ(le::u32(page, 56), 64u);
  EXPECT_EQ(std::string(page.begin() + 60, page.begin() + 64), "abcd");
  auto view = BranchView::open(page, kId, kTextTableTypes);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view->end_of_keys(), 64u);
  EXPECT_EQ(view->child_page(1), (PageId{1, 4, 2}));
  EXPECT_FALSE(view->child_page(2).has_value());
}

// A separator belongs to the child on its left, which matches a leaf split, where the separator is
// the last key of the left page. So "b" goes to child 0, "c" to child 1, and a key above the last
// separator to the last child.
TEST(NodePageTest, ChildForKey) {
  ByteString page(4096, 0);
  const std::vector<BranchChild> children(4, BranchChild{PageId{0, 1, 0}, 0});
  const std::vector<Bytes> keys{as_bytes("b"), as_bytes("d"), as_bytes("f")};
  encode_branch(page, kTextTableTypes, children, keys);
  auto view = BranchView::open(page, kId, kTextTableTypes);
  ASSERT_TRUE(view.has_value());
  const std::pair<const char*, std::uint32_t> cases[] = {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}, {"f", 2}, {"g", 3}, {"", 0}};
  for (const auto& [query, child] : cases) EXPECT_EQ(view->child_for_key(as_bytes(query))->index, child) << query;
}

// `damage` edits a fresh copy of a sound page, so the cases don't build on each other. `message`
// leaves out the "DB corrupted: " prefix, which the loop adds.
struct LayoutCase {
  const char* name;
  bool leaf;
  std::function<void(ByteString&)> damage;
  const char* message;  // empty: the page passes
};

// The leaf's two pairs put key ends at bytes 4 and 8 and value ends at 12 and 16, so byte 16 holds
// the last end. A count of 2000 would put the last value end at 4 + 4 * 3999 = 16000, past the
// 4096 bytes. In the branch, 200 keys would need 8 + 201 * 24 = 4832 bytes for the children alone.
TEST(NodePageTest, LayoutCheckTexts) {
  const ByteString leaf = leaf_of(kTextTableTypes, {{to_bytes("k"), to_bytes("v")}, {to_bytes("l"), to_bytes("w")}});
  ByteString branch(4096, 0);
  const std::vector<BranchChild> children(2, BranchChild{PageId{0, 1, 0}, 0});
  const std::vector<Bytes> keys{as_bytes("k")};
  encode_branch(branch, kTextTableTypes, children, keys);
  const LayoutCase cases[] = {
      {"leaf without pairs", true, [](ByteString& p) { le::put_u16(p, 2, 0); },
       "Leaf page r0.17/0 corrupted. Number of pairs is zero"},
      {"leaf offset array past the page", true, [](ByteString& p) { le::put_u16(p, 2, 2000); },
       "Leaf page r0.17/0 corrupted. Couldn't find offset for pair 1999"},
      {"leaf one byte too long", true, [](ByteString& p) { le::put_u32(p, 16, 4097); },
       "Leaf page r0.17/0 corrupted. Last offset 4097 beyond end of data 4096"},
      {"leaf ending at the page end", true, [](ByteString& p) { le::put_u32(p, 16, 4096); }, ""},
      {"branch without keys", false, [](ByteString& p) { le::put_u16(p, 2, 0); },
       "Branch page r0.17/0 corrupted. Number of keys is zero"},
      {"branch key offset past the page", false, [](ByteString& p) { le::put_u16(p, 2, 200); },
       "Branch page r0.17/0 corrupted. Can't find offset for key 199"},
      {"branch keys past the page", false, [](ByteString& p) { le::put_u32(p, 56, 5000); },
       "Branch page r0.17/0 corrupted. Last offset 5000 beyond end of data 4096"},
  };
  for (const auto& c : cases) {
    ByteString page = c.leaf ? leaf : branch;
    c.damage(page);
    auto used = checked_used_length(page, kId, kTextTableTypes);
    if (*c.message == '\0') {
      EXPECT_TRUE(used.has_value()) << c.name;
    } else {
      ASSERT_FALSE(used.has_value()) << c.name;
      EXPECT_EQ(used.error().text(), std::string("DB corrupted: ") + c.message) << c.name;
    }
  }
}

// Walks read a leaf's pairs without checking each one only when the check
// of the whole leaf found every end offset in order inside the page.
TEST(NodePageTest, OffsetsInOrderAnswerWhatTheCheckedOffsetsDo) {
  // Three pairs: key ends in bytes 4..15, value ends in 16..27, keys from 28.
  const ByteString sound = leaf_of(kTextTableTypes, {{to_bytes("a"), to_bytes("xy")},
                                                     {to_bytes("bc"), {}},
                                                     {to_bytes("d"), to_bytes("zzz")}});
  // The sound page has key ends 29, 31, 32 and value ends 34, 34, 37. Each failing case breaks one
  // comparison: 27 is below the first key byte 28, 28 is below the previous end 29, 31 is below
  // the key-data end 32, and 4097 is above the page length. An end may equal the page length, so
  // 4096 passes.
  const struct {
    const char* name;
    std::function<void(ByteString&)> damage;
    bool in_order;
  } cases[] = {
      {"sound", [](ByteString&) {}, true},
      {"a key before the key data", [](ByteString& p) { le::put_u32(p, 4, 27); }, false},
      {"key ends going down", [](ByteString& p) { le::put_u32(p, 8, 28); }, false},
      {"a value before the key-data end", [](ByteString& p) { le::put_u32(p, 16, 31); }, false},
      {"the last value past the page", [](ByteString& p) { le::put_u32(p, 24, 4097); }, false},
      {"the last value at the page end", [](ByteString& p) { le::put_u32(p, 24, 4096); }, true},
  };
  for (const auto& c : cases) {
    ByteString page = sound;
    c.damage(page);
    auto leaf = LeafView::open(page, kId, kTextTableTypes);
    ASSERT_TRUE(leaf.has_value()) << c.name;
    EXPECT_EQ(leaf->offsets_in_order(), c.in_order) << c.name;
    if (!leaf->offsets_in_order()) continue;
    for (std::uint32_t i = 0; i < leaf->num_pairs(); ++i) {
      const auto checked = leaf->entry_offsets(i);
      ASSERT_TRUE(checked.has_value()) << c.name << " " << i;
      const EntryOffsets o = leaf->entry_offsets_in_order(i);
      EXPECT_EQ(std::tie(o.key_start, o.key_end, o.value_start, o.value_end),
                std::tie(checked->key_start, checked->key_end, checked->value_start, checked->value_end))
          << c.name << " " << i;
    }
  }
  // Fixed-width keys have no stored ends, so this check answers false even for a sound page;
  // leaf_offsets_ordered covers such leaves by another route.
  const auto k1 = u64_to_bytes(1);
  const ByteString fixed = leaf_of(kSavepointTableTypes, {{{k1.begin(), k1.end()}, to_bytes("x")}});
  EXPECT_FALSE(LeafView::open(fixed, kId, kSavepointTableTypes)->offsets_in_order()) << "fixed-width keys";
}

// Damaged bytes never make a view read outside its page: every accessor
// answers a value or nothing (ASan checks the reads).
TEST(NodePageTest, ViewsOverRandomBytesStayInsideThePage) {
  // The fixed seed gives the same pages on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const TreeTypes all_types[] = {kTextTableTypes, kSavepointTableTypes, kPageListTableTypes, kNextSavepointTypes};
  for (int round = 0; round < 3000; ++round) {
    const TreeTypes& types = all_types[round % 4];
    ByteString page(64 + rng() % 200);
    for (auto& b : page) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 40);
    page[0] = 1 + round % 2;
    const ByteString query(types.fixed_key_width.value_or(1), 'q');
    (void)checked_used_length(page, kId, types);
    if (auto leaf = LeafView::open(page, kId, types)) {
      // The loop goes one past the last pair, so the accessors are also asked for an index that
      // does not exist.
      for (std::uint32_t i = 0; i <= leaf->num_pairs(); ++i) {
        if (auto e = leaf->entry(i)) {
          EXPECT_LE(e->value.data() + e->value.size(), page.data() + page.size());
        }
        (void)leaf->key(i);
      }
      (void)leaf->total_length();
      (void)leaf->search(query);
      for (std::uint32_t i = 0; leaf->offsets_in_order() && i < leaf->num_pairs(); ++i) {
        EXPECT_LE(leaf->entry_offsets_in_order(i).value_end, page.size());
      }
    }
    if (auto branch = BranchView::open(page, kId, types)) {
      for (std::uint32_t i = 0; i <= branch->num_keys(); ++i) {
        (void)branch->key(i);
        (void)branch->child_checksum(i);
      }
      (void)branch->end_of_keys();
      (void)branch->child_for_key(query);
    }
  }
}

class BuilderTest : public ::testing::Test {
 protected:
  testing::TreeFixture f{kTextTableTypes};
};

// The sizes count key plus value. For {10, 10, 10, 10} half of 40 is 20, reached at the second
// pair. For {1, 1, 100} half is 51, but the left side stops at two pairs so that the right leaf
// keeps one. For {3, 4} half of 7 rounds down to 3, so the first pair is enough.
TEST_F(BuilderTest, LeafSplitPoints) {
  const std::pair<std::vector<std::size_t>, std::size_t> cases[] = {
      {{10, 10, 10, 10}, 2}, {{100, 1, 1}, 1}, {{1, 1, 100}, 2}, {{3, 4}, 1}};
  for (const auto& [sizes, first] : cases) {
    std::vector<ByteString> keys, values;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      keys.push_back({static_cast<std::uint8_t>('a' + i)});
      values.push_back(ByteString(sizes[i] - 1, 'v'));
    }
    LeafWriter writer(*f.store, *f.tracker, kTextTableTypes, sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) writer.push(keys[i], values[i]);
    auto split = writer.build_split();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->left_pairs, first);
    EXPECT_EQ(to_bytes(split->separator), keys[first - 1]);
    EXPECT_EQ(le::u16(split->left.bytes(), 2), first);
    EXPECT_EQ(le::u16(split->right.bytes(), 2), sizes.size() - first);
    EXPECT_TRUE(f.tracked_pages().contains(split->left.page_id()));
    EXPECT_TRUE(f.tracked_pages().contains(split->right.page_id()));
  }
}

// Each key takes 16 bytes and each child 16 + 8, so the size is 8 + 24 * (n + 1) + 16 * n = 40n +
// 32. With 101 keys that is 4072 bytes, which fits 4096; with 102 it is 4112, which does not.
TEST_F(BuilderTest, BranchSplitAndSizes) {
  const TreeTypes& t = kPageListTableTypes;
  for (std::size_t n : {3u, 4u, 5u, 101u, 102u}) {
    std::vector<std::array<std::uint8_t, 16>> keys;
    // The key bytes sit inside the vector, so growing it would move them. They are all made before
    // the first push_key borrows one.
    for (std::size_t i = 0; i < n; ++i) keys.push_back(TransactionIdWithPagination{i, 0}.to_bytes());
    BranchWriter writer(*f.store, *f.tracker, t, n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
      writer.push_child(PageId{0, static_cast<std::uint32_t>(i), 0}, i);
      if (i < n) writer.push_key(keys[i]);
    }
    EXPECT_EQ(writer.size(), 40 * n + 32);
    EXPECT_EQ(writer.should_split(4096), n == 102) << n;
    // build_split asks for three keys, not for an oversized branch, so the small counts reach it
    // too. With n = 4, key 2 goes up, leaving 2 keys on the left and 1 on the right.
    auto split = writer.build_split();
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(le::u16(split->left.bytes(), 2), n / 2);
    EXPECT_EQ(le::u16(split->right.bytes(), 2), n - n / 2 - 1);
    EXPECT_EQ(to_bytes(split->separator), to_bytes(keys[n / 2]));
  }
}

}  // namespace
}  // namespace zelk
