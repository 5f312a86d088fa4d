/*
 * Stores the allocation state in the file and decodes it again. The region tracker goes into the
 * page the file header names, then each region's allocator goes into its own region header, behind
 * a version byte and a length. Decoding takes one region header at a time and checks both fields
 * before it reads the allocator. Page sizes follow from the file header, so each is checked before
 * bytes are copied in.
 */
#include "zelk/src/tree_store/page_store/region_headers.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

constexpr std::uint8_t kRegionHeaderVersion = 1;
constexpr std::size_t kRegionHeaderPrefix = 8;


}  // namespace

// An error returns at once, leaving the tracker page and any earlier region headers already
// written to the buffer.
StorageResult<void> write_region_headers(const DatabaseHeader& header, const Allocators& allocators,
                                         CachedPageFile& file) {
  const DatabaseLayout layout = header.layout();
  {
    const auto extent = header.region_tracker.file_offset(header.page_size, header.region_header_pages,
                                                          header.region_max_data_pages);
    auto page = file.write_page(extent.offset, extent.length, false);
    if (!page) return std::unexpected(std::move(page).error());
    const auto bytes = allocators.region_tracker.to_bytes();
    if (page->size() < bytes.size()) {
      return std::unexpected(StorageFailure::corrupted("region tracker does not fit its page"));
    }
    std::copy(bytes.begin(), bytes.end(), page->bytes_mut().begin());
  }
  // The loop pairs allocators with regions by index, so the state must already have been resized
  // to this header's layout.
  ZELK_ASSERT(allocators.region_allocators.size() == layout.num_regions());
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto page = file.write_page(layout.region_base_address(r), layout.full_region_layout.header_bytes(), false);
    if (!page) return std::unexpected(std::move(page).error());
    const auto bytes = allocators.region_allocators[r].to_bytes();
    // A header whose region-header size was damaged can name too few pages.
    if (page->size() < kRegionHeaderPrefix + bytes.size()) {
      return std::unexpected(StorageFailure::corrupted("allocator does not fit its region header"));
    }
    auto out = page->bytes_mut();
    out[0] = kRegionHeaderVersion;
    le::put_u32(out, 4, static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin() + kRegionHeaderPrefix);
  }
  return {};
}

StorageResult<BuddyAllocator> decode_region_header(std::span<const std::uint8_t> header_bytes) {
  // The size is tested first, so that the version byte and the length at offset 4 are there to be
  // read, and the subtraction below cannot wrap.
  if (header_bytes.size() < kRegionHeaderPrefix || header_bytes[0] != kRegionHeaderVersion) {
    return std::unexpected(StorageFailure::corrupted("region header of unknown version"));
  }
  const std::size_t n = le::u32(header_bytes, 4);
  // A header of 4096 bytes, for example, has room for at most 4088 allocator bytes.
  if (n > header_bytes.size() - kRegionHeaderPrefix) {
    return std::unexpected(StorageFailure::corrupted("region header allocator length runs past the header"));
  }
  return BuddyAllocator::from_bytes(header_bytes.subspan(kRegionHeaderPrefix, n));
}

}  // namespace zelk
