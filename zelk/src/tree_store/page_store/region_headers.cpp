#include "zelk/src/tree_store/page_store/region_headers.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

constexpr std::uint8_t kRegionHeaderVersion = 1;
constexpr std::size_t kRegionHeaderPrefix = 8;

PageId::Extent tracker_extent(const DatabaseHeader& header) {
  return header.region_tracker.file_offset(header.page_size, header.region_header_pages,
                                           header.region_max_data_pages);
}

}  // namespace

StorageResult<void> write_region_headers(const DatabaseHeader& header, const Allocators& allocators,
                                         CachedPageFile& file) {
  const DatabaseLayout layout = header.layout();
  {
    const auto extent = tracker_extent(header);
    auto page = file.write_page(extent.offset, extent.length, false);
    if (!page) return std::unexpected(std::move(page).error());
    const auto bytes = allocators.region_tracker.to_bytes();
    ZELK_ASSERT_MSG(page->size() >= bytes.size(), "region tracker fits its page");
    std::copy(bytes.begin(), bytes.end(), page->bytes_mut().begin());
  }
  ZELK_ASSERT(allocators.region_allocators.size() == layout.num_regions());
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto page = file.write_page(layout.region_base_address(r), layout.full_region_layout.header_bytes(), false);
    if (!page) return std::unexpected(std::move(page).error());
    const auto bytes = allocators.region_allocators[r].to_bytes();
    ZELK_ASSERT_MSG(page->size() >= kRegionHeaderPrefix + bytes.size(), "allocator fits its region header");
    auto out = page->bytes_mut();
    out[0] = kRegionHeaderVersion;
    le::put_u32(out, 4, static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin() + kRegionHeaderPrefix);
  }
  return {};
}

StorageResult<Allocators> read_region_headers(const DatabaseHeader& header, CachedPageFile& file) {
  const DatabaseLayout layout = header.layout();
  const auto extent = tracker_extent(header);
  if (header.region_tracker.order > 20 || extent.offset + extent.length > layout.len()) {
    return std::unexpected(StorageFailure::corrupted("region tracker page " + header.region_tracker.text() +
                                                     " lies outside the database"));
  }
  auto tracker_bytes = file.read_direct(extent.offset, extent.length);
  if (!tracker_bytes) return std::unexpected(std::move(tracker_bytes).error());

  std::vector<BuddyAllocator> allocators;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto bytes = file.read_direct(layout.region_base_address(r), layout.full_region_layout.header_bytes());
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto bad = [r](const std::string& why) {
      return std::unexpected(StorageFailure::corrupted("region header " + std::to_string(r) + ": " + why));
    };
    if (bytes->size() < kRegionHeaderPrefix || (*bytes)[0] != kRegionHeaderVersion) return bad("unknown version");
    const std::size_t n = le::u32(*bytes, 4);
    if (n > bytes->size() - kRegionHeaderPrefix) return bad("allocator length exceeds the header");
    auto allocator = BuddyAllocator::from_bytes(std::span(*bytes).subspan(kRegionHeaderPrefix, n));
    if (!allocator) return std::unexpected(std::move(allocator).error());
    if (allocator->len() != layout.region_layout(r).num_pages ||
        BuddyAllocator::byte_length_for(layout.capacity()) != allocator->byte_length()) {
      return bad("allocator does not match the region's size");
    }
    allocators.push_back(std::move(*allocator));
  }
  auto tracker = RegionTracker::from_bytes(*tracker_bytes);
  if (!tracker) return std::unexpected(std::move(tracker).error());
  if (tracker->capacity() < layout.num_regions()) {
    return std::unexpected(StorageFailure::corrupted("region tracker has fewer slots than regions"));
  }
  return Allocators{std::move(*tracker), std::move(allocators)};
}

}  // namespace zelk
