// Known answers for the byte forms of page ids, tree roots, checksums,
// commit slots and the file header.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/page_store/xxh3.h"

namespace zelk {
namespace {

// The high half is widened to Checksum before the shift, because shifting a 64-bit value by 64 is
// undefined in C++.
Checksum u128(std::uint64_t high, std::uint64_t low) { return (Checksum{high} << 64) | low; }

// XXH3 switches method by input length: 1-3, 4-8, 9-16, 17-128, 129-240 and longer. The lengths
// below sit at the edges of those ranges, so a fault in one branch fails its own cases and leaves
// the others passing.
TEST(Xxh3, MatchesPublishedValuesAtEveryLengthBoundary) {
  std::vector<std::uint8_t> data(2048);
  // The cast wraps modulo 256: i = 8 gives 255 and i = 9 gives 286 - 256 = 30. Each expected hash
  // depends on this exact pattern, so changing it invalidates the whole table.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  struct Case {
    std::size_t length;
    std::uint64_t high, low;
  };
  const Case cases[] = {
      {0, 0x99AA06D3014798D8ull, 0x6001C324468D497Full},    {1, 0x495B62073EF70CA4ull, 0x4C5CCA45D0F4811Full},
      {3, 0x46F66CB935381565ull, 0x15F7093B173D005Cull},    {4, 0x7FEFEEFFB4D0EAB3ull, 0xB987CA5D9241572Aull},
      {8, 0x803C675A846CC6C2ull, 0x56BB836CEB6D4BAAull},    {9, 0xD46556872D230F22ull, 0x4376673580310154ull},
      {16, 0x650FE308C566747Dull, 0xF853DD94614DFA07ull},   {17, 0x18217300B5132D5Aull, 0x78C349FE81B2F26Cull},
      {128, 0xB4F87B99D2DB8A51ull, 0x1E04FAD9F0CACB4Dull},  {129, 0x6881633650CD8924ull, 0xC51BC887976AEF63ull},
      {240, 0xDE57AAB31E77A2FFull, 0x93E173833F75AB66ull},  {241, 0x92B991A7192F3F08ull, 0x0B3B630948CE4A00ull},
      {1024, 0x4C17271C906DF792ull, 0x23BC880EBF0D29C6ull}, {2048, 0xB318976B177A38C7ull, 0x19F6F9C987331373ull},
  };
  for (const Case& c : cases) {
    // Each case hashes a prefix of the same buffer, so only the length varies between cases.
    EXPECT_EQ(xxh3_128(std::span(data).first(c.length)), u128(c.high, c.low)) << "length " << c.length;
  }
}

TEST(Xxh3, StoredChecksumIsLowHalfFirst) {
  std::array<std::uint8_t, 16> out{};
  le::put_u128(out, 0, 1);
  EXPECT_EQ(out, (std::array<std::uint8_t, 16>{1}));
  // All sixteen bytes differ, so swapped halves or reversed bytes would show. The lowest byte of
  // the low half, 0x18, lands at 0, and the lowest byte of the high half, 0x08, at 8.
  le::put_u128(out, 0, u128(0x0102030405060708ull, 0x1112131415161718ull));
  EXPECT_EQ(out[0], 0x18);
  EXPECT_EQ(out[8], 0x08);
  EXPECT_EQ(le::u128(out, 0), u128(0x0102030405060708ull, 0x1112131415161718ull));
}

// The order sits from bit 59, the region from bit 20 and the index below it. An index has 20 bits
// less one per order, so the largest at order 10 is 1023 and order 20 leaves only index 0. The
// third case fills region and index to show that they meet at bit 20 without overlapping.
TEST(PageIdCodec, PacksAndUnpacks) {
  struct Case {
    PageId id;
    std::uint64_t packed;
  };
  const Case cases[] = {
      {{3, 5, 2}, (2ull << 59) | (3ull << 20) | 5},
      {{0, 0, 0}, 0},
      {{0xFFFFF, 0xFFFFF, 0}, 0xFFFFFFFFFFull},
      {{7, (1u << 10) - 1, 10}, (10ull << 59) | (7ull << 20) | 1023},
      {{1, 0, 20}, (20ull << 59) | (1ull << 20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.to_packed(), c.packed) << c.id.text();
    EXPECT_EQ(PageId::from_packed(c.packed), c.id) << c.id.text();
  }
  // The unpacking mask narrows with the order.
  EXPECT_EQ(PageId::from_packed((2ull << 59) | 0xFFFFF).index, 0x3FFFFu);
  EXPECT_EQ((PageId{0, 17, 0}.text()), "r0.17/0");
}

TEST(PageIdCodec, FileOffsets) {
  // Region 0 starts after one 4096-byte page, and its data after 130 more pages of region header:
  // 131 * 4096 = 536,576.
  auto first = PageId{0, 0, 0}.file_offset(4096, 130, 1'048'576);
  EXPECT_EQ(first.offset, 536'576u);
  EXPECT_EQ(first.length, 4096u);
  auto later = PageId{1, 2, 1}.file_offset(4096, 130, 1'048'576);
  // Region 1 starts past the first page and one whole region of 1,048,576 + 130 pages, then skips
  // its own 130 header pages. The index counts pages of the id's own order, so index 2 at order 1
  // adds 2 * 8192 bytes.
  EXPECT_EQ(later.offset, 4096ull + 1'048'706ull * 4096 + 130ull * 4096 + 2ull * 8192);
  EXPECT_EQ(later.length, 8192u);
}

TEST(TreeRootCodec, ThirtyTwoBytes) {
  TreeRoot root{PageId{3, 5, 2}, u128(0xAABBCCDDEEFF0011ull, 0x2233445566778899ull), 42};
  std::array<std::uint8_t, 32> bytes{};
  root.to_bytes(bytes);
  EXPECT_EQ(le::u64(bytes, 0), root.root.to_packed());
  // The checksum is stored low half first, so the literal's second argument appears at byte 8 and
  // its first at byte 16.
  EXPECT_EQ(le::u64(bytes, 8), 0x2233445566778899ull);
  EXPECT_EQ(le::u64(bytes, 16), 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(le::u64(bytes, 24), 42u);
  EXPECT_EQ(TreeRoot::from_bytes(bytes), root);
}

// The system root is left unset so that the tests can tell an absent root from a present one. No
// checksum is given either: to_bytes computes it.
CommitSlot sample_slot() {
  CommitSlot slot;
  slot.version = FILE_FORMAT_VERSION3;
  slot.user_root = TreeRoot{PageId{0, 9, 0}, 999, 3};
  slot.freed_root = TreeRoot{PageId{1, 4, 1}, 7, 0};
  slot.transaction_id = 0x0102030405060708ull;
  return slot;
}

TEST(CommitSlotCodec, ByteLayout) {
  const auto bytes = sample_slot().to_bytes();
  EXPECT_EQ(bytes[0], 3);
  // Bytes 1 to 3 are presence flags for the user, system and freed roots, in the same order as the
  // roots that follow at 8, 40 and 72.
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(le::u32(bytes, 4), 0u);
  EXPECT_EQ(le::u64(bytes, 8), (PageId{0, 9, 0}.to_packed()));
  EXPECT_EQ(le::u64(bytes, 16), 999u);
  // An absent root still takes up its 32 bytes, written as zeros, so the fields after it keep
  // fixed offsets.
  for (std::size_t i = 40; i < 72; ++i) EXPECT_EQ(bytes[i], 0) << "absent system root, byte " << i;
  EXPECT_EQ(le::u64(bytes, 72), (PageId{1, 4, 1}.to_packed()));
  EXPECT_EQ(le::u64(bytes, 104), 0x0102030405060708ull);
  // The checksum covers everything before it: 8 bytes of version, flags and padding, three 32-byte
  // roots and the 8-byte transaction id make 112.
  EXPECT_EQ(le::u128(bytes, 112), xxh3_128(std::span(bytes).first(112)));

  auto back = CommitSlot::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->checksum_mismatch);
  EXPECT_EQ(back->user_root, sample_slot().user_root);
  EXPECT_FALSE(back->system_root.has_value());
  EXPECT_EQ(back->freed_root, sample_slot().freed_root);
  EXPECT_EQ(back->transaction_id, sample_slot().transaction_id);
}

TEST(CommitSlotCodec, ChecksumMismatchIsRecordedNotRefused) {
  auto bytes = sample_slot().to_bytes();
  // Byte 120 lies inside the stored checksum (112 to 127), so the fields still decode and only the
  // comparison fails.
  bytes[120] ^= 0x40;
  auto slot = CommitSlot::from_bytes(bytes);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->checksum_mismatch);
  bytes = sample_slot().to_bytes();
  bytes[2] = 0x80;  // any non-zero flag reads as present
  slot = CommitSlot::from_bytes(bytes);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->system_root.has_value());
  // The flag byte is among the 112 checksummed bytes, so changing it without recomputing the
  // checksum also leaves a mismatch.
  EXPECT_TRUE(slot->checksum_mismatch);
}

TEST(CommitSlotCodec, VersionErrors) {
  struct Case {
    std::uint8_t version;
    const char* text;
  };
  const Case cases[] = {
      {0, "DB corrupted: Expected file format version <= 3, found 0"},
      {1, "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {4, "DB corrupted: Expected file format version <= 3, found 4"},
      {255, "DB corrupted: Expected file format version <= 3, found 255"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 128> bytes{};
    bytes[0] = c.version;
    // Unlike a checksum mismatch, an unsupported version makes from_bytes return an error and no
    // slot.
    auto slot = CommitSlot::from_bytes(bytes);
    ASSERT_FALSE(slot.has_value());
    EXPECT_EQ(slot.error().text(), c.text);
  }
}

DatabaseHeader sample_header() {
  DatabaseHeader h;
  h.slots[0] = sample_slot();
  // Slot 1 gets its own transaction id, so a test can tell which slot was written where.
  h.slots[1].transaction_id = 4;
  h.primary_slot = 1;
  h.recovery_required = true;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1u << 20;
  h.full_region_count = 2;
  h.trailing_region_pages = 257;
  h.region_tracker = PageId{0, 0, 0};
  return h;
}

TEST(HeaderCodec, ByteLayout) {
  const auto bytes = sample_header().to_bytes(true);
  // 64 bytes of header fields and two commit slots of 128 bytes each.
  ASSERT_EQ(bytes.size(), 320u);
  const std::array<std::uint8_t, 9> magic = {'z', 'e', 'l', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  EXPECT_TRUE(std::equal(magic.begin(), magic.end(), bytes.begin()));
  // Bit 0 holds the primary slot, here 1, and bit 1 the recovery flag, which is set. Bit 2,
  // two-phase commit, is clear.
  EXPECT_EQ(bytes[9], 0x03);
  EXPECT_EQ(le::u16(bytes, 10), 0u);
  EXPECT_EQ(le::u32(bytes, 12), 4096u);
  EXPECT_EQ(le::u32(bytes, 16), 130u);
  EXPECT_EQ(le::u32(bytes, 20), 1u << 20);
  EXPECT_EQ(le::u32(bytes, 24), 2u);
  EXPECT_EQ(le::u32(bytes, 28), 257u);
  EXPECT_EQ(le::u64(bytes, 32), 0u);
  for (std::size_t i = 40; i < 64; ++i) EXPECT_EQ(bytes[i], 0);
  const auto slot0 = sample_slot().to_bytes();
  EXPECT_TRUE(std::equal(slot0.begin(), slot0.end(), bytes.begin() + 64));
  // Slot 1 starts at 64 + 128 = 192, and the transaction id is at byte 104 within a slot.
  EXPECT_EQ(le::u64(bytes, 192 + 104), 4u);
}

TEST(HeaderCodec, RoundTripsWithAndWithoutMagic) {
  for (bool with_magic : {true, false}) {
    auto read = DatabaseHeader::from_bytes(sample_header().to_bytes(with_magic));
    ASSERT_TRUE(read.has_value());
    // A missing magic number does not fail the read; it is only noted in repair_info, and the
    // other fields are still decoded.
    EXPECT_EQ(read->repair_info.invalid_magic_number, !with_magic);
    EXPECT_EQ(read->to_bytes(with_magic), sample_header().to_bytes(with_magic));
    EXPECT_EQ(read->layout(), sample_header().layout());
  }
}

TEST(HeaderCodec, FlagBits) {
  struct Case {
    std::uint8_t flags;
    std::uint8_t primary;
    bool recovery, two_phase;
  };
  // Only the low three bits count: 0xF8 sets the upper five and reads as every flag clear, while
  // 0x05 is primary slot 1 plus two-phase commit.
  const Case cases[] = {{0x05, 1, false, true}, {0xF8, 0, false, false}, {0x02, 0, true, false}, {0xFF, 1, true, true}};
  for (const Case& c : cases) {
    auto bytes = sample_header().to_bytes(true);
    bytes[9] = c.flags;
    auto h = DatabaseHeader::from_bytes(bytes);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->primary_slot, c.primary) << int{c.flags};
    EXPECT_EQ(h->recovery_required, c.recovery) << int{c.flags};
    EXPECT_EQ(h->two_phase_commit, c.two_phase) << int{c.flags};
  }
}

TEST(HeaderCodec, CorruptionOfEitherSlotIsReportedRelativeToThePrimary) {
  auto bytes = sample_header().to_bytes(true);  // primary is slot 1
  // Slot 0 starts at byte 64 and its checksum at 112 within it, so this damages slot 0's checksum.
  // With slot 1 as primary, the damage must be reported as secondary.
  bytes[64 + 115] ^= 1;
  auto h = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->repair_info.primary_corrupted);
  EXPECT_TRUE(h->repair_info.secondary_corrupted);
  // One byte short of the full 320 is refused outright.
  EXPECT_FALSE(DatabaseHeader::from_bytes(std::span(bytes).first(319)).has_value());
}

TEST(HeaderCodec, ChooseRepairSlot) {
  struct Case {
    bool two_phase, primary_corrupted, secondary_corrupted;
    std::uint64_t primary_id, other_id;
    std::uint8_t chosen;  // relative to a primary of 0; 9 = error
    const char* error;
  };
  // Without two-phase commit the intact slot with the higher transaction id wins, and a tie keeps
  // the primary. A corrupted primary gives way even to an older slot, as with ids 7 and 3. With
  // two-phase commit an intact primary stays even when the other id is higher, and a corrupted one
  // is an error with no fallback.
  const Case cases[] = {
      {false, false, false, 7, 8, 1, ""},
      {false, false, false, 8, 8, 0, ""},
      {false, false, false, 9, 8, 0, ""},
      {false, false, true, 7, 8, 0, ""},
      {false, true, false, 7, 3, 1, ""},
      {false, true, true, 7, 8, 9, "DB corrupted: Both commit slots are corrupted"},
      {true, false, false, 7, 8, 0, ""},
      {true, false, true, 7, 8, 0, ""},
      {true, true, false, 7, 8, 9, "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const Case& c : cases) {
    DatabaseHeader h = sample_header();
    h.primary_slot = 0;
    h.two_phase_commit = c.two_phase;
    h.slots[0].transaction_id = c.primary_id;
    h.slots[1].transaction_id = c.other_id;
    auto chosen = h.choose_repair_slot(c.primary_corrupted, c.secondary_corrupted);
    if (c.chosen == 9) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().text(), c.error);
    } else {
      ASSERT_TRUE(chosen.has_value());
      // The choice is made in place: choose_repair_slot changes primary_slot on the header itself.
      EXPECT_EQ(h.primary_slot, c.chosen);
    }
  }
}

TEST(HeaderCodec, ValidateRefusesNumbersThatCannotDescribeTheFile) {
  const DatabaseHeader good = sample_header();
  // This is the exact length the layout needs, so the unchanged header passes at len and is
  // refused at len - 1.
  const std::uint64_t len = good.layout().len();
  EXPECT_TRUE(good.validate(len, 4096).has_value());
  struct Case {
    const char* what;
    void (*damage)(DatabaseHeader&);
  };
  // The sample has regions 0 and 1 full and region 2 with 257 pages, so a tracker at index 300 of
  // region 2, or anywhere in region 3, points outside the file. A capacity of 1 << 21 exceeds what
  // a 20-bit page index can address.
  const Case cases[] = {
      {"page size", [](DatabaseHeader& h) { h.page_size = 512; }},
      {"zero capacity", [](DatabaseHeader& h) { h.region_max_data_pages = 0; }},
      {"capacity beyond page ids", [](DatabaseHeader& h) { h.region_max_data_pages = 1u << 21; }},
      {"small region header", [](DatabaseHeader& h) { h.region_header_pages = 2; }},
      {"trailing beyond capacity", [](DatabaseHeader& h) { h.trailing_region_pages = (1u << 20) + 1; }},
      {"no regions", [](DatabaseHeader& h) { h.full_region_count = h.trailing_region_pages = 0; }},
      {"longer than the file", [](DatabaseHeader& h) { h.full_region_count = 0xFFFFFFFF; }},
      {"tracker beyond its region", [](DatabaseHeader& h) { h.region_tracker = PageId{2, 300, 0}; }},
      {"tracker in no region", [](DatabaseHeader& h) { h.region_tracker = PageId{3, 0, 0}; }},
      {"tracker of an impossible order", [](DatabaseHeader& h) { h.region_tracker = PageId{0, 0, 24}; }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so a refusal comes from that one change alone.
    DatabaseHeader h = good;
    c.damage(h);
    auto checked = h.validate(len, 4096);
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_TRUE(checked.error().is<StorageFailure::Corrupted>()) << c.what;
  }
  EXPECT_FALSE(good.validate(len - 1, 4096).has_value());
}

}  // namespace
}  // namespace zelk
