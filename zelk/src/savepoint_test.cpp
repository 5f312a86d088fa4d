/*
 * Checks how a stored savepoint row decodes, for row versions 2 and 3 and for damaged bytes. Two
 * builders lay the rows out by hand at fixed offsets, the version 2 builder starting from a
 * version 3 row, and the tests pass the result to decode_serialized_savepoint. A damaged row must
 * come back as a Corrupted error, not as a savepoint with odd contents.
 */
#include "zelk/src/savepoint.h"

#include <gtest/gtest.h>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

// Byte 17 tells whether a root is present and bytes 18 to 49 hold it, which fills the row to
// exactly 50 bytes. Without a root the flag and those 32 bytes stay zero, so the row keeps its
// length.
std::vector<std::uint8_t> v3_row(SavepointId id, TransactionId txn, std::optional<TreeRoot> root) {
  std::vector<std::uint8_t> b(50, 0);
  b[0] = 3;
  le::put_u64(b, 1, id);
  le::put_u64(b, 9, txn);
  if (root) {
    b[17] = 1;
    root->to_bytes(std::span<std::uint8_t>(b).subspan(18).first<32>());
  }
  return b;
}

// The region count at 116 and the state length at 120 end a head of 124 bytes, and n * len state
// bytes follow. The bytes count up across regions, so a wrong split shows: v2_row(2, 3) gives 0,
// 1, 2 and then 3, 4, 5.
std::vector<std::uint8_t> v2_row(std::uint32_t n, std::uint32_t len) {
  auto b = v3_row(4, 12, std::nullopt);
  b[0] = 2;
  b.resize(124, 0);
  le::put_u32(b, 116, n);
  le::put_u32(b, 120, len);
  for (std::uint32_t i = 0; i < n * len; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(SavepointDecode, Version3RowOfExactly50Bytes) {
  TreeRoot root{PageId{0, 9, 1}, 77, 5};
  auto sp = decode_serialized_savepoint(v3_row(4, 12, root), nullptr);
  ASSERT_TRUE(sp) << sp.error().text();
  EXPECT_EQ(sp->version, 3);
  EXPECT_EQ(sp->id, 4u);
  EXPECT_EQ(sp->transaction_id, 12u);
  EXPECT_EQ(sp->user_root, root);
  EXPECT_FALSE(sp->system_root);
  EXPECT_TRUE(sp->region_states.empty());
  EXPECT_FALSE(sp->ephemeral);
}

TEST(SavepointDecode, Version2RowCarriesRegionStates) {
  auto bytes = v2_row(2, 3);
  ASSERT_EQ(bytes.size(), 130u);
  auto sp = decode_serialized_savepoint(bytes, nullptr);
  ASSERT_TRUE(sp) << sp.error().text();
  ASSERT_EQ(sp->region_states.size(), 2u);
  EXPECT_EQ(sp->region_states[0], (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sp->region_states[1], (std::vector<std::uint8_t>{3, 4, 5}));
}

TEST(SavepointDecode, DamagedRowsAreCorruption) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {{"empty", {}}};
  auto trailing = v3_row(1, 2, std::nullopt);
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing});
  auto flag = v3_row(1, 2, std::nullopt);
  // The builder writes only 0 or 1 here, so 2 means neither an absent nor a present root.
  flag[17] = 2;
  cases.push_back({"root flag 2", flag});
  auto version = v3_row(1, 2, std::nullopt);
  version[0] = 4;
  cases.push_back({"version 4", version});
  auto cut = v3_row(1, 2, std::nullopt);
  cut.pop_back();
  cases.push_back({"cut short", cut});
  auto states = v2_row(2, 3);
  states.pop_back();
  cases.push_back({"region states cut", states});
  // The row ends after its 124-byte head while both sizes claim the 32-bit maximum. Their product
  // does not fit in 32 bits, so a length check done in that width would wrap.
  auto huge = v2_row(0, 0);
  le::put_u32(huge, 116, 0xFFFFFFFF);
  le::put_u32(huge, 120, 0xFFFFFFFF);
  cases.push_back({"region count overflow", huge});
  for (const auto& c : cases) {
    auto sp = decode_serialized_savepoint(c.bytes, nullptr);
    ASSERT_FALSE(sp) << c.what;
    EXPECT_TRUE(sp.error().is<StorageFailure::Corrupted>()) << c.what;
  }
}

}  // namespace
}  // namespace zelk
