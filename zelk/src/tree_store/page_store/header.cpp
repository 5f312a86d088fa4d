/*
 * Converts the database header and its two commit slots to and from their fixed byte forms, and
 * checks a decoded header before its numbers are used. Decoding notes a wrong magic number or slot
 * checksum in the result and fails only for a short buffer or a slot version it cannot read.
 * validate then holds the geometry against the real file length, after which layout can turn the
 * stored counts into regions; set_layout stores changed counts again. choose_repair_slot settles
 * which slot is primary when one may be damaged.
 */
#include "zelk/src/tree_store/page_store/header.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/xxh3.h"

// Commit slot, 128 bytes:
//   0    1   version (2 or 3)
//   1    1   user root present      2  1  system root present
//   3    1   freed root present     4  4  zero
//   8    32  user_root   40  32  system_root   72  32  freed_root (zero when absent)
//   104  8   transaction_id
//   112  16  XXH3-128 of bytes 0..111, low 64 bits first
//
// Header, 320 bytes at offset 0:
//   0    9   magic "zelk" 1A 0A A9 0D 0A (zero while a new file is created)
//   9    1   flags: bit 0 primary_slot, bit 1 recovery_required, bit 2 two_phase_commit
//   10   2   zero
//   12   4   page_size            16  4  region_header_pages
//   20   4   region_max_data_pages  24  4  full_region_count
//   28   4   trailing_region_pages  32  8  region_tracker (packed PageId)
//   40   24  zero
//   64   128 slot 0               192 128 slot 1

namespace zelk {

namespace {

constexpr std::size_t kSlotChecksumAt = 112;
// The order is user, system, freed. The `roots` arrays in to_bytes and from_bytes and the presence
// bytes 1 to 3 use the same index, so they must change together.
constexpr std::size_t kRootAt[3] = {8, 40, 72};

}  // namespace

std::array<std::uint8_t, CommitSlot::kSize> CommitSlot::to_bytes() const {
  ZELK_ASSERT_MSG(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                  "self.version == FILE_FORMAT_VERSION2 || self.version == FILE_FORMAT_VERSION3");
  // Starting from zeros gives absent roots and padding a fixed value. The checksum covers those
  // bytes too, so equal slots encode to equal bytes.
  std::array<std::uint8_t, kSize> out{};
  out[0] = version;
  const std::optional<TreeRoot>* roots[3] = {&user_root, &system_root, &freed_root};
  for (int i = 0; i < 3; ++i) {
    if (!*roots[i]) continue;
    out[1 + i] = 1;
    (*roots[i])->to_bytes(std::span<std::uint8_t, TreeRoot::kSerializedSize>(out.data() + kRootAt[i], 32));
  }
  le::put_u64(out, 104, transaction_id);
  // Must come last, since it covers all the bytes before it; a field stored afterwards would make
  // the slot read as corrupted.
  le::put_u128(out, kSlotChecksumAt, xxh3_128(std::span(out).first(kSlotChecksumAt)));
  return out;
}

std::expected<CommitSlot, DatabaseOpenFailure> CommitSlot::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  const std::uint8_t version = bytes[0];
  // Answered before the checksum is looked at, so an old file gets a request to upgrade and not a
  // report of corruption.
  if (version == 1) return std::unexpected(DatabaseOpenFailure::UpgradeRequired{1});
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return std::unexpected(StorageFailure::corrupted("Expected file format version <= 3, found " +
                                                     std::to_string(unsigned{version})));
  }
  CommitSlot slot;
  slot.version = version;
  // A mismatch is recorded, not returned, so a header with one damaged slot still decodes and the
  // other slot can be chosen. The fields of a mismatched slot are filled in all the same and may
  // hold anything.
  slot.checksum_mismatch = le::u128(bytes, kSlotChecksumAt) != xxh3_128(bytes.first(kSlotChecksumAt));
  std::optional<TreeRoot>* roots[3] = {&slot.user_root, &slot.system_root, &slot.freed_root};
  for (int i = 0; i < 3; ++i) {
    // Any nonzero byte counts as present, although to_bytes writes only 1.
    if (bytes[1 + i] != 0) {
      *roots[i] = TreeRoot::from_bytes(std::span<const std::uint8_t, 32>(bytes.data() + kRootAt[i], 32));
    }
  }
  slot.transaction_id = le::u64(bytes, 104);
  return slot;
}

std::array<std::uint8_t, DatabaseHeader::kSize> DatabaseHeader::to_bytes(bool with_magic) const {
  // The slot number shares its byte with the flags: a value of 2 would be stored as
  // recovery_required.
  ZELK_ASSERT_MSG(primary_slot <= 1, "primary_slot fits the header");
  std::array<std::uint8_t, kSize> out{};
  // Without the magic the first nine bytes stay zero, and from_bytes marks such a header with
  // invalid_magic_number.
  if (with_magic) std::copy(kFileMagic.begin(), kFileMagic.end(), out.begin());
  // For example, primary slot 1 with recovery required and no two-phase commit gives 1 | 2 = 3.
  out[9] = static_cast<std::uint8_t>(primary_slot | (recovery_required ? 2 : 0) | (two_phase_commit ? 4 : 0));
  le::put_u32(out, 12, page_size);
  le::put_u32(out, 16, region_header_pages);
  le::put_u32(out, 20, region_max_data_pages);
  le::put_u32(out, 24, full_region_count);
  le::put_u32(out, 28, trailing_region_pages);
  le::put_u64(out, 32, region_tracker.to_packed());
  for (int i = 0; i < 2; ++i) {
    auto slot = slots[i].to_bytes();
    std::copy(slot.begin(), slot.end(), out.begin() + 64 + i * CommitSlot::kSize);
  }
  return out;
}

std::expected<DatabaseHeader, DatabaseOpenFailure> DatabaseHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  // The reads below use fixed offsets up to byte 319, so this check has to come first. Bytes
  // beyond the header are ignored.
  if (bytes.size() < kSize) {
    return std::unexpected(StorageFailure::corrupted("header of " + std::to_string(bytes.size()) + " bytes"));
  }
  DatabaseHeader h;
  h.repair_info.invalid_magic_number = !std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin());
  const std::uint8_t flags = bytes[9];
  h.primary_slot = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  h.two_phase_commit = (flags & 4) != 0;
  h.page_size = le::u32(bytes, 12);
  h.region_header_pages = le::u32(bytes, 16);
  h.region_max_data_pages = le::u32(bytes, 20);
  h.full_region_count = le::u32(bytes, 24);
  h.trailing_region_pages = le::u32(bytes, 28);
  h.region_tracker = PageId::from_packed(le::u64(bytes, 32));
  for (int i = 0; i < 2; ++i) {
    auto slot = CommitSlot::from_bytes(std::span<const std::uint8_t, CommitSlot::kSize>(
        bytes.data() + 64 + i * CommitSlot::kSize, CommitSlot::kSize));
    // An unreadable version in either slot fails the whole header, even when that slot is not the
    // primary.
    if (!slot) return std::unexpected(std::move(slot).error());
    h.slots[i] = *slot;
  }
  // Needs primary_slot and both slots in place. The two flags describe the roles as stored;
  // choose_repair_slot may swap the roles later without changing the flags.
  h.repair_info.primary_corrupted = h.primary().checksum_mismatch;
  h.repair_info.secondary_corrupted = h.secondary().checksum_mismatch;
  return h;
}

StorageResult<void> DatabaseHeader::validate(std::uint64_t file_len, std::uint32_t expected_page_size) const {
  auto bad = [](std::string why) { return std::unexpected(StorageFailure::corrupted(std::move(why))); };
  if (page_size != expected_page_size) return bad("page size " + std::to_string(page_size) + " is not supported");
  if (region_max_data_pages == 0) return bad("region capacity is 0");
  if (region_max_data_pages > (1u << 20)) return bad("region capacity exceeds 2^20 pages");
  // A header area larger than needed is accepted; only one too small for the allocator is refused.
  if (region_header_pages < zelk::region_header_pages(page_size, region_max_data_pages)) {
    return bad("region header too small for its allocator");
  }
  if (trailing_region_pages > region_max_data_pages) return bad("trailing region larger than a full region");
  if (full_region_count == 0 && trailing_region_pages == 0) return bad("layout without regions");
  // Adding in 64 bits keeps a count of 0xFFFFFFFF from wrapping to 0. A trailing region counts as
  // one, so 0xFFFFF full regions pass only without it.
  if (std::uint64_t{full_region_count} + (trailing_region_pages != 0 ? 1u : 0u) > 0xFFFFF) return bad("too many regions");
  // region_header_pages has no upper limit here, so with many regions the product can exceed 2^64.
  // In 128 bits it cannot wrap to a small length that seems to fit.
  const unsigned __int128 region_bytes =
      (static_cast<unsigned __int128>(region_header_pages) + region_max_data_pages) * page_size;
  // One leading page, then the regions. With 4096-byte pages, 2 header pages, one full region of
  // 256 pages and a trailing one of 200, that is 1 + 258 + 202 = 461 pages, or 1888256 bytes. A
  // longer file is accepted.
  const unsigned __int128 len = page_size + region_bytes * full_region_count +
                                (trailing_region_pages ? (static_cast<unsigned __int128>(region_header_pages) +
                                                          trailing_region_pages) * page_size
                                                       : 0);
  if (len > file_len) return bad("layout is longer than the file");
  const DatabaseLayout shape = layout();
  const PageId t = region_tracker;
  // The order of the tests matters: the first bounds the shift, the second makes the region number
  // valid for region_layout. In a region of 200 pages an order 2 page may have index 49, since 50
  // * 4 = 200, but not 50.
  if (t.order > 20 || t.region >= shape.num_regions() ||
      ((std::uint64_t{t.index} + 1) << t.order) > shape.region_layout(t.region).num_pages) {
    return bad("region tracker page " + t.text() + " lies outside the database");
  }
  return {};
}

DatabaseLayout DatabaseHeader::layout() const {
  ZELK_ASSERT_MSG(region_max_data_pages > 0, "num_pages > 0");
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(region_max_data_pages, region_header_pages, page_size);
  if (trailing_region_pages != 0) {
    layout.trailing_region = RegionLayout::make(trailing_region_pages, region_header_pages, page_size);
  }
  layout.num_full_regions = full_region_count;
  return layout;
}

// Only the number of full regions and the size of the trailing one may change. The shape of a
// region is fixed by the header, and a layout that disagrees trips the assertions. A missing
// trailing region is stored as 0, which layout() reads back as none.
void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout& full = layout.full_region_layout;
  ZELK_ASSERT(full.num_pages == region_max_data_pages && full.header_pages == region_header_pages &&
              full.page_size == page_size);
  if (layout.trailing_region) {
    ZELK_ASSERT(layout.trailing_region->header_pages == region_header_pages &&
                layout.trailing_region->page_size == page_size);
  }
  trailing_region_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  full_region_count = layout.num_full_regions;
}

StorageResult<void> DatabaseHeader::choose_repair_slot(bool primary_corrupted, bool secondary_corrupted) {
  // After a two-phase commit the primary is kept or the repair fails: the secondary is never taken
  // instead, even with a newer transaction.
  if (two_phase_commit) {
    if (primary_corrupted) return std::unexpected(StorageFailure::corrupted("Primary is corrupted despite 2-phase commit"));
    return {};
  }
  if (primary_corrupted) {
    if (secondary_corrupted) return std::unexpected(StorageFailure::corrupted("Both commit slots are corrupted"));
    primary_slot = 1 - primary_slot;
    return {};
  }
  // With an intact primary, the secondary wins only if it is intact and strictly newer. A primary
  // at transaction 7 gives way to an intact 8, but stays if the 8 is corrupted or both are at 7.
  if (!secondary_corrupted && secondary().transaction_id > primary().transaction_id) primary_slot = 1 - primary_slot;
  return {};
}

}  // namespace zelk
