// In-place edits produce, up to the used length, exactly the leaf a builder
// makes from the same pairs; the room test's boundaries.

#include <gtest/gtest.h>

#include <random>

#include "zelk/src/testing/tree_fixture.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_editors.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

using testing::ByteString;
using Pairs = std::vector<std::pair<ByteString, ByteString>>;

// Address given wherever a page is opened or measured; its order 0 matches the default 4096-byte
// page.
const PageId kId{0, 1, 0};

// Encodes the pairs in the order given, without sorting them, into a page that starts zeroed. A
// longer page_len serves leaves of higher order.
ByteString build(const TreeTypes& types, const Pairs& pairs, std::size_t page_len = 4096) {
  std::vector<LeafEntry> entries;
  for (const auto& [k, v] : pairs) entries.push_back({k, v});
  ByteString page(page_len, 0);
  encode_leaf(page, types, entries);
  return page;
}

// Cuts the page at its used length, since edits may leave old bytes after it. A failed length
// check is recorded and gives an empty string instead of reading the missing value.
ByteString used_part(const ByteString& page, const TreeTypes& types) {
  auto used = checked_used_length(page, kId, types);
  EXPECT_TRUE(used.has_value());
  return ByteString(page.begin(), page.begin() + (used ? *used : 0));
}

// Every width combination the engine's trees use, and fixed on both sides.
const TreeTypes kWidths[] = {
    {std::nullopt, std::nullopt, compare_str_keys, false},
    {8, std::nullopt, compare_u64_keys, false},
    {std::nullopt, 4, compare_str_keys, false},
    {8, 4, compare_u64_keys, false},
};

// With a width the string has exactly that many bytes; without one it has 0 to max - 1, so empty
// keys and values occur too.
ByteString random_bytes(std::mt19937_64& rng, std::optional<std::uint32_t> width, std::size_t max) {
  ByteString b(width ? *width : rng() % max);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// Applies one random edit to a page and the same edit to the list of pairs, then compares the page
// with a leaf built from that list. The random keys are neither sorted nor kept distinct, because
// the editor is told a position and does not search for the key. At most 13 pairs with keys below
// 20 and values below 60 bytes stay far under 4096, so room need not be tested.
TEST(LeafEditorTest, EditsEqualAFreshBuild) {
  std::mt19937_64 rng(3);
  for (const TreeTypes& types : kWidths) {
    for (int round = 0; round < 300; ++round) {
      Pairs pairs;
      const std::size_t n = 1 + rng() % 12;
      for (std::size_t i = 0; i < n; ++i) {
        pairs.emplace_back(random_bytes(rng, types.fixed_key_width, 20), random_bytes(rng, types.fixed_value_width, 60));
      }
      ByteString page = build(types, pairs);
      const unsigned op = rng() % 3;
      // An insert may also go to position n, after the last pair; replacing and removing need an
      // existing pair, 0 to n - 1.
      const auto i = static_cast<std::uint32_t>(rng() % (n + (op == 0 ? 1 : 0)));
      if (op == 0) {
        auto pair = std::make_pair(random_bytes(rng, types.fixed_key_width, 20), random_bytes(rng, types.fixed_value_width, 60));
        LeafEditor(page, types).insert(i, false, pair.first, pair.second);
        pairs.insert(pairs.begin() + i, pair);
      } else if (op == 1) {
        ByteString value = random_bytes(rng, types.fixed_value_width, 60);
        // The key of pair i is passed unchanged, as overwriting requires.
        LeafEditor(page, types).insert(i, true, pairs[i].first, value);
        pairs[i].second = value;
      } else {
        // Removing the only pair would break the rule that a leaf keeps at least one.
        if (n == 1) continue;
        LeafEditor(page, types).remove(i);
        pairs.erase(pairs.begin() + i);
      }
      ASSERT_EQ(used_part(page, types), used_part(build(types, pairs), types)) << "op " << op << " at " << i;
    }
  }
}

// A new page's bytes before its used length are not zeroed first: the
// encoders write each of them, whatever the page held before.
TEST(PageEncodingTest, EncodersWriteEveryByteUpToTheirSize) {
  std::mt19937_64 rng(5);
  for (const TreeTypes& types : kWidths) {
    for (int round = 0; round < 20; ++round) {
      const std::size_t n = 1 + rng() % 12;
      std::vector<ByteString> keys, values;
      std::uint64_t key_bytes = 0, value_bytes = 0;
      for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(random_bytes(rng, types.fixed_key_width, 20));
        values.push_back(random_bytes(rng, types.fixed_value_width, 60));
        key_bytes += keys.back().size();
        value_bytes += values.back().size();
      }
      std::vector<LeafEntry> pairs;
      std::vector<Bytes> separators;
      // A branch has one child more than separators, so this first child stands before the loop
      // adds one for each key.
      std::vector<BranchChild> children{{PageId{0, 7, 0}, 9}};
      for (std::size_t i = 0; i < n; ++i) {
        pairs.push_back({keys[i], values[i]});
        separators.push_back(keys[i]);
        // The shift puts the counter in the upper 64 bits of the checksum, so from i = 1 on that
        // half holds something other than zero.
        children.push_back({PageId{1, static_cast<std::uint32_t>(i), 0}, Checksum{i} << 70});
      }
      const std::size_t sizes[] = {leaf_size(types, n, key_bytes, value_bytes), branch_size(types, n, key_bytes)};
      for (int branch = 0; branch < 2; ++branch) {
        // The two pages differ in each byte beforehand. A byte the encoder skips stays 0 in one
        // and 0xA5 in the other, and the comparison finds it.
        ByteString zeroed(4096, 0), dirty(4096, 0xA5);
        for (ByteString* page : {&zeroed, &dirty}) {
          if (branch) {
            encode_branch(*page, types, children, separators);
          } else {
            encode_leaf(*page, types, pairs);
          }
        }
        const std::size_t size = sizes[branch];
        // Compares only up to the computed size; the bytes after it still hold the two different
        // fills.
        EXPECT_TRUE(std::equal(zeroed.begin(), zeroed.begin() + size, dirty.begin())) << "branch " << branch;
      }
    }
  }
}

// Changes a single end offset per case in a leaf of three pairs. As built, the key ends are 29,
// 31, 32 and the value ends 33, 35, 36, so the first case writes back the value already there.
// Setting the second key end to 28 puts it below the first, 29; setting it to 33 puts it above the
// last, 32.
TEST(LeafEditorTest, OnlyLeavesWithRisingOffsetsAreOrdered) {
  // Keys "a", "bb", "c" from byte 28 and values "x", "yy", "z" from byte 32;
  // the key end words lie at 4, 8, 12 and the value end words at 16, 20, 24.
  struct Case {
    const char* name;
    std::size_t at;  // end-offset word changed
    std::uint32_t value;
    bool ordered;
  };
  const Case cases[] = {
      {"as written", 4, 29, true},
      {"key ends out of order", 8, 28, false},
      {"a key end before the key data", 4, 27, false},
      {"a key end past the key data", 8, 33, false},
      {"value ends out of order", 20, 32, false},
      {"a value end past the page", 24, 5000, false},
  };
  const TreeTypes& t = kTextTableTypes;
  for (const Case& c : cases) {
    ByteString page = build(t, {{{'a'}, {'x'}}, {{'b', 'b'}, {'y', 'y'}}, {{'c'}, {'z'}}});
    le::put_u32(page, c.at, c.value);
    auto view = LeafView::open(page, kId, t);
    // Opening succeeds even with a damaged offset, so the order of the offsets has to be tested
    // separately.
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(leaf_offsets_ordered(*view), c.ordered) << c.name;
  }
}

// Checks how far old end offsets move, and that their words move as well. Each new pair adds two
// 4-byte offset words ahead of the data, which shifts all ends by 8, plus the new bytes placed
// before them.
TEST(LeafEditorTest, InsertAtFrontAndEndMovesOffsets) {
  const TreeTypes& t = kTextTableTypes;
  ByteString page = build(t, {{{'b'}, {'1'}}, {{'c'}, {'2', '2'}}});
  const std::uint32_t key_ends[] = {le::u32(page, 4), le::u32(page, 8)};
  const std::uint32_t value_ends[] = {le::u32(page, 12), le::u32(page, 16)};
  LeafEditor(page, t).insert(0, false, ByteString{'a', 'a'}, ByteString{'x', 'y', 'z'});
  // The old first key end now lies one word later. It grows by 8 for the offset words and 2 for
  // "aa": 21 becomes 31.
  EXPECT_EQ(le::u32(page, 8), key_ends[0] + 10);
  EXPECT_EQ(le::u32(page, 12), key_ends[1] + 10);
  // Value ends also pass the new 3-byte value, so they grow by 8 + 2 + 3 = 13.
  EXPECT_EQ(le::u32(page, 20), value_ends[0] + 13);
  EXPECT_EQ(le::u32(page, 24), value_ends[1] + 13);

  ByteString tail = build(t, {{{'b'}, {'1'}}});
  const std::uint32_t key_end = le::u32(tail, 4), value_end = le::u32(tail, 8);
  LeafEditor(tail, t).insert(1, false, ByteString{'c', 'c'}, ByteString{'9'});
  // With the new pair at the end, the old key end grows by the 8 offset bytes alone, while the old
  // value end also passes the new key "cc".
  EXPECT_EQ(le::u32(tail, 4), key_end + 8);
  EXPECT_EQ(le::u32(tail, 12), value_end + 8 + 2);
}

// The value shrinks from 10 to 4 bytes, so the used length falls from 37 to 31. The following data
// moves down but the freed bytes are not cleared, which is why readers must stop at the used
// length.
TEST(LeafEditorTest, ShorterReplacementLeavesStaleTail) {
  const TreeTypes& t = kTextTableTypes;
  ByteString page = build(t, {{{'a'}, ByteString(10, 'v')}, {{'b'}, ByteString(5, 'w')}});
  const std::uint32_t before = *checked_used_length(page, kId, t);
  LeafEditor(page, t).insert(0, true, ByteString{'a'}, ByteString(4, 'n'));
  EXPECT_EQ(*checked_used_length(page, kId, t), before - 6);
  EXPECT_EQ(page[before - 1], 'w');  // stale, past the used length
}

struct RoomCase {
  const char* name;
  std::uint8_t order;
  std::uint32_t used;  // total_length of the leaf
  std::uint32_t position;
  bool overwrite;
  std::uint64_t key_len, value_len;
  bool fits;
};

// Each leaf leaves 96 bytes free. A new pair costs its key, its value and 8 offset bytes: 40 + 40
// + 8 = 88 fits, 45 + 45 + 8 = 98 does not. A replacement costs only the growth of the value: pair
// 1 holds one byte, so 97 bytes grow it by exactly 96 and still fit.
TEST(LeafEditorTest, RoomInPlace) {
  // Leaves of two pairs with variable keys and values; the first pair's value pads the leaf.
  const RoomCase cases[] = {
      {"88 bytes into 96 free", 0, 4000, 2, false, 40, 40, true},
      {"98 bytes into 96 free", 0, 4000, 2, false, 45, 45, false},
      {"growth equal to the free space", 0, 4000, 1, true, 1, 96 + 1, true},
      {"growth one past the free space", 0, 4000, 1, true, 1, 96 + 2, false},
      {"order 1, new pair before the end", 1, 4000, 1, false, 1, 1, false},
      {"order 1, new pair at the end", 1, 4000, 2, false, 1, 1, true},
  };
  const TreeTypes& t = kTextTableTypes;
  for (const auto& c : cases) {
    const std::size_t page_len = std::size_t{4096} << c.order;
    // Adds whatever the page has beyond 4096 bytes, so an order 1 leaf is filled to 8096 of 8192
    // and also has 96 free.
    const std::uint32_t target = c.used + (page_len - 4096);
    // 4 + 16 offset bytes + keys "a","b" + value "x" + padding value.
    ByteString page = build(t, {{{'a'}, ByteString(target - 4 - 16 - 2 - 1, 'p')}, {{'b'}, {'x'}}}, page_len);
    auto view = LeafView::open(page, PageId{0, 1, c.order}, t);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(*view->total_length(), target) << c.name;
    EXPECT_EQ(leaf_has_room_in_place(*view, c.order, c.position, c.overwrite, c.key_len, c.value_len), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace zelk
