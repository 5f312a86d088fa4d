/*
 * Builds the first image of a database file, recognises one whose creation was cut short, and
 * loads the allocator state kept in region headers. Creation computes a layout, reserves the
 * region tracker's pages in region 0 and writes everything through the cached file in two flushed
 * steps. The check for an unfinished create relies on exactly what those steps can leave behind,
 * so the two must change together.
 */
#include "zelk/src/database_file_image.h"

#include <algorithm>
#include <bit>

#include "zelk/src/database_core.h"
#include "zelk/src/tree_store/page_store/region_headers.h"

namespace zelk {

StorageResult<void> write_header_image(CachedPageFile& file, const DatabaseHeader& header, bool with_magic) {
  ASSIGN_OR_RETURN(PageMutRef page, file.write_page(0, DatabaseHeader::kSize, true));
  auto bytes = header.to_bytes(with_magic);
  std::copy(bytes.begin(), bytes.end(), page.bytes_mut().begin());
  return {};
}

StorageResult<void> create_database_image(CachedPageFile& file) {
  const std::uint64_t tracker_len = RegionTracker(RegionTracker::kMinCapacity, RegionTracker::kOrders).byte_length();
  // Rounds up to whole pages: 4097 bytes would take (4097 + 4095) / 4096 = 2 pages.
  const std::uint64_t tracker_pages = (tracker_len + kPageSize - 1) / kPageSize;
  // The tracker's pages are added on top of the initial usable bytes, so they do not eat into
  // them.
  const auto layout =
      DatabaseLayout::calculate(tracker_pages * kPageSize + kInitialUsableBytes, kRegionCapacity, kPageSize);
  ASSIGN_OR_RETURN(std::uint64_t len, file.raw_file_len());
  if (len < layout.len()) RETURN_IF_ERROR(file.resize(layout.len()));

  Allocators allocators = Allocators::make(layout);
  // Blocks come in powers of two, so 3 pages would be rounded up to 4 and give order 2.
  const auto order = static_cast<std::uint8_t>(std::countr_zero(std::bit_ceil(tracker_pages)));
  auto index = allocators.region_allocators.at(0).alloc(order);
  ZELK_ASSERT_MSG(index.has_value(), "region 0 holds the region tracker page");

  DatabaseHeader header;
  header.slots[0] = CommitSlot{};
  header.slots[1] = CommitSlot{};
  header.two_phase_commit = true;
  header.page_size = kPageSize;
  header.region_header_pages = layout.full_region_layout.header_pages;
  header.region_max_data_pages = kRegionCapacity;
  header.set_layout(layout);
  header.region_tracker = PageId{0, *index, order};

  RETURN_IF_ERROR(write_header_image(file, header, false));
  RETURN_IF_ERROR(write_region_headers(header, allocators, file));
  RETURN_IF_ERROR(file.flush(false));
  RETURN_IF_ERROR(write_header_image(file, header, true));
  return file.flush(false);
}

bool is_unfinished_create(std::span<const std::uint8_t> first_bytes, std::uint64_t file_len) {
  auto all_zero = [](std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  };
  // The caller must pass the whole of such a short file, since its first file_len bytes are taken
  // from the span. An empty file counts as unfinished.
  if (file_len < kFileMagic.size()) {
    const auto start = first_bytes.first(file_len);
    return all_zero(start) || std::equal(start.begin(), start.end(), kFileMagic.begin());
  }
  // A file at least as long as the magic but shorter than a header is never taken for an
  // unfinished create.
  if (first_bytes.size() < DatabaseHeader::kSize || !all_zero(first_bytes.first(kFileMagic.size()))) return false;
  const auto header_bytes = first_bytes.first(DatabaseHeader::kSize);
  // The file was lengthened but no header reached it.
  if (all_zero(header_bytes)) return true;
  // The create's header before the magic: both slots empty at transaction 0.
  std::array<std::uint8_t, DatabaseHeader::kSize> with_magic;
  // The magic goes into a copy so that the header can be decoded; the file's own bytes stay as
  // they are.
  std::copy(header_bytes.begin(), header_bytes.end(), with_magic.begin());
  std::copy(kFileMagic.begin(), kFileMagic.end(), with_magic.begin());
  auto header = DatabaseHeader::from_bytes(with_magic);
  if (!header) return false;
  // A root, a later transaction or a bad checksum in either slot may mean real data, so the file
  // must not be created anew.
  return std::all_of(header->slots.begin(), header->slots.end(), [](const CommitSlot& slot) {
    return !slot.user_root && !slot.system_root && !slot.freed_root && slot.transaction_id == 0 &&
           !slot.checksum_mismatch;
  });
}

StorageResult<Allocators> read_region_headers(const DatabaseHeader& header, CachedPageFile& file) {
  const DatabaseLayout layout = header.layout();
  auto tracker_extent = header.region_tracker.file_offset(header.page_size, header.region_header_pages,
                                                          header.region_max_data_pages);
  ASSIGN_OR_RETURN(auto tracker_bytes, file.read_direct(tracker_extent.offset, tracker_extent.length));
  Allocators allocators;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    // Each region is read with the header length of a full region, the last one included, even
    // when it is shorter.
    ASSIGN_OR_RETURN(auto bytes, file.read_direct(layout.region_base_address(r), layout.full_region_layout.header_bytes()));
    ASSIGN_OR_RETURN(auto allocator, decode_region_header(bytes));
    allocators.region_allocators.push_back(std::move(allocator));
  }
  ASSIGN_OR_RETURN(allocators.region_tracker, RegionTracker::from_bytes(tracker_bytes));
  // Must come before the resize: a state can decode well and still belong to another layout, and
  // that has to end as an error.
  RETURN_IF_ERROR(allocators.check_fits(layout));
  allocators.resize_to(layout);
  return allocators;
}

}  // namespace zelk
