// Key orders, byte forms and the text check of the stored types.

#include <gtest/gtest.h>

#include "zelk/src/tree_store/types.h"

namespace zelk {
namespace {

// Returns a view, not a copy. A temporary array passed in lasts until the end of the full
// expression, which is long enough for the comparisons below; a view kept past that would dangle.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return {a.data(), a.size()};
}

TEST(TypesTest, TextOrder) {
  // Each pair is listed smaller first. The pair of 0x7f and 0x80 fails under signed bytes, where
  // 0x80 would be negative and sort lower.
  const std::pair<std::string, std::string> less[] = {
      {"ab", "abc"}, {"abc", "b"}, {"", "a"}, {"a\x7f", "a\x80"}, {"\xc3\xa9", "\xe2\x82\xac"},
      // Keys of eight bytes and more: byte 0 outranks byte 7, bytes are unsigned,
      // and a tie in the first eight is settled by the rest or by length.
      {"a0000009", "b0000000"}, {"abcdefgX", "abcdefgh"}, {"\x7f" "0000000", "\x80" "0000000"},
      {"abcdefghij", "abcdefghik"}, {"abcdefgh", "abcdefghi"}};
  for (const auto& [a, b] : less) {
    EXPECT_EQ(compare_str_keys(as_bytes(a), as_bytes(b)), std::strong_ordering::less) << a << " < " << b;
    // Swapping the arguments catches an order that answers less both ways.
    EXPECT_EQ(compare_str_keys(as_bytes(b), as_bytes(a)), std::strong_ordering::greater);
  }
  EXPECT_EQ(compare_str_keys(as_bytes("same"), as_bytes("same")), std::strong_ordering::equal);
  // These keys have 15 bytes, so the first eight tie and equality must come from the remaining
  // seven and the length.
  EXPECT_EQ(compare_str_keys(as_bytes("same but longer"), as_bytes("same but longer")), std::strong_ordering::equal);
}

TEST(TypesTest, FixedWidthOrders) {
  using P = TransactionIdWithPagination;
  auto cmp16 = [](P a, P b) { return compare_txn_pagination_keys(bytes_of(a.to_bytes()), bytes_of(b.to_bytes())); };
  // The transaction id decides first: 5 sorts before 6 although pagination 9 is above 0.
  EXPECT_EQ(cmp16({5, 9}, {6, 0}), std::strong_ordering::less);
  EXPECT_EQ(cmp16({5, 1}, {5, 2}), std::strong_ordering::less);
  EXPECT_EQ(cmp16({5, 2}, {5, 2}), std::strong_ordering::equal);

  // Stored little-endian, 256 begins 00 01 and 255 begins ff 00, so a plain bytewise comparison
  // would give the opposite answer.
  EXPECT_EQ(compare_u64_keys(bytes_of(u64_to_bytes(256)), bytes_of(u64_to_bytes(255))), std::strong_ordering::greater);

  using A = AllocatorStateKey;
  auto cmp5 = [](A a, A b) { return compare_allocator_state_keys(bytes_of(a.to_bytes()), bytes_of(b.to_bytes())); };
  EXPECT_EQ(cmp5({A::Tag::Region, 2}, {A::Tag::Region, 10}), std::strong_ordering::less);
  // The tag outranks the region number: even the highest region sorts before the tracker key.
  EXPECT_EQ(cmp5({A::Tag::Region, 0xFFFFFFFF}, {A::Tag::RegionTracker, 0}), std::strong_ordering::less);
  EXPECT_EQ(cmp5({A::Tag::RegionTracker, 0}, {A::Tag::TransactionId, 0}), std::strong_ordering::less);
  EXPECT_EQ(compare_unit_keys({}, {}), std::strong_ordering::equal);
}

TEST(TypesTest, ByteForms) {
  const auto list = PageList{{PageId{0, 1, 0}, PageId{2, 3, 1}, PageId{4, 5, 2}}}.to_bytes();
  // Three pages take 2 + 8 * 3 = 26 bytes, and the count 3 is stored low byte first as 03 00.
  ASSERT_EQ(list.size(), 26u);
  EXPECT_EQ(list[0], 3);
  EXPECT_EQ(list[1], 0);
  EXPECT_EQ(PageList::from_bytes(list)->pages.size(), 3u);
  // One byte short of what the count of 3 calls for.
  EXPECT_FALSE(PageList::from_bytes(Bytes(list.data(), 25)).has_value());

  const auto key = AllocatorStateKey{AllocatorStateKey::Tag::Region, 0x01020304}.to_bytes();
  EXPECT_EQ(key, (std::array<std::uint8_t, 5>{0, 4, 3, 2, 1}));
  // Tag 3 is one past the highest known tag; the length of five is right, so the tag alone causes
  // the refusal.
  const std::uint8_t bad_tag[] = {3, 0, 0, 0, 0};
  EXPECT_FALSE(AllocatorStateKey::from_bytes(bad_tag).has_value());

  const StoredTypeName name = txn_pagination_type_name();
  const auto stored = name.to_bytes();
  // Classification 0 is stored as 1, which leaves a zero byte invalid.
  EXPECT_EQ(stored[0], 1);
  EXPECT_EQ(*StoredTypeName::from_bytes(stored), name);
  EXPECT_FALSE(StoredTypeName::from_bytes({}).has_value());
  const std::uint8_t bad_class[] = {3, 'x'};
  EXPECT_FALSE(StoredTypeName::from_bytes(bad_class).has_value());
}

TEST(TypesTest, StoredTextMustBeUtf8) {
  // The valid entries cover sequences of one to four bytes. The invalid ones each break a
  // different rule, and some put the bad bytes after ASCII so that a check which stops early is
  // caught.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii that is longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"12345678\x80", false},          // a stray continuation byte after an ASCII run
      {"\xc0\xaf", false},              // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"abc\xe2\x82", false},           // truncated
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(str_from_stored_bytes(as_bytes(text)).has_value(), valid) << text;
  }
}

}  // namespace
}  // namespace zelk
