/*
 * Builds the image of a new database and opens a page store on it. The file gets its full length
 * first, then the tracker's page is allocated, so that the region headers written afterwards
 * already count it as used. The header is written next, and a flush comes before the store takes
 * over the same file, header and allocators.
 */
#include "zelk/src/testing/page_store_fixture.h"

#include <bit>

#include "zelk/src/tree_store/page_store/region_headers.h"

namespace zelk::testing {

std::shared_ptr<PageStore> new_page_store(std::unique_ptr<RawStorage> storage, const PageStoreOptions& options) {
  auto file = std::make_unique<CachedPageFile>(std::move(storage), options.page_size, options.max_read_cache_bytes,
                                               options.max_write_buffer_bytes);
  const DatabaseLayout layout =
      DatabaseLayout::calculate(options.initial_usable_bytes, options.region_capacity, options.page_size);
  ZELK_ASSERT(file->resize(layout.len()).has_value());
  Allocators allocators = Allocators::make(layout);
  // Allocation goes by powers of two, so the page count is rounded up twice: a tracker needing 3
  // pages gets 4, which is order 2.
  const std::uint64_t tracker_pages =
      std::bit_ceil((allocators.region_tracker.byte_length() + options.page_size - 1) / options.page_size);
  const auto order = static_cast<std::uint8_t>(std::countr_zero(tracker_pages));
  // The page comes from region 0, which is the region the header's tracker PageId names below.
  auto index = allocators.region_allocators[0].alloc(order);
  ZELK_ASSERT(index.has_value());

  DatabaseHeader header;
  header.slots[0].version = header.slots[1].version = options.format_version;
  header.two_phase_commit = true;
  header.page_size = options.page_size;
  header.region_header_pages = layout.full_region_layout.header_pages;
  header.region_max_data_pages = options.region_capacity;
  header.set_layout(layout);
  header.region_tracker = PageId{0, *index, order};
  ZELK_ASSERT(write_region_headers(header, allocators, *file).has_value());
  {
    // The block ends the page's lifetime before the file is flushed.
    const auto bytes = header.to_bytes(true);
    auto page = file->write_page(0, bytes.size(), true);
    ZELK_ASSERT(page.has_value());
    std::copy(bytes.begin(), bytes.end(), page->bytes_mut().begin());
  }
  ZELK_ASSERT(file->flush(false).has_value());
  return std::make_shared<PageStore>(PageStore::Settings{std::move(file), std::move(header), std::move(allocators),
                                                         false, options.format_version});
}

}  // namespace zelk::testing
