/*
 * Converts between byte counts and the page geometry of a database file, with no I/O and no state
 * beyond the layout values. calculate() turns a wanted number of data bytes into regions,
 * recalculate() recovers the regions from a file length, and grown_for() picks a larger data size
 * and hands it to calculate(). Addresses follow by arithmetic, because a region's start depends
 * only on the full regions before it.
 */
#include "zelk/src/tree_store/page_store/layout.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/buddy_allocator.h"

namespace zelk {

namespace {

std::uint32_t to_u32(std::uint64_t v) {
  ZELK_ASSERT_MSG(v <= UINT32_MAX, "value fits in u32");
  return static_cast<std::uint32_t>(v);
}

// Rounds up, so 4097 bytes in 4096-byte pages give 2; b must be nonzero and a + b - 1 must not
// wrap.
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

RegionLayout RegionLayout::make(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size) {
  ZELK_ASSERT_MSG(num_pages > 0, "num_pages > 0");
  return RegionLayout{num_pages, header_pages, page_size};
}

std::string RegionLayout::debug_text() const {
  return "RegionLayout { num_pages: " + std::to_string(num_pages) + ", header_pages: " + std::to_string(header_pages) +
         ", page_size: " + std::to_string(page_size) + " }";
}

std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t capacity) {
  std::uint64_t bytes = BuddyAllocator::byte_length_for(capacity) + 8;
  return to_u32(div_ceil(bytes, page_size));
}

// `desired` counts data bytes only and must be nonzero, or make() would be asked for a region of
// no pages.
DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired, std::uint32_t capacity, std::uint32_t page_size) {
  const std::uint32_t h = region_header_pages(page_size, capacity);
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(capacity, h, page_size);
  const std::uint64_t region_data = std::uint64_t{capacity} * page_size;
  // The bound is inclusive: exactly one capacity of data stays a lone trailing region, with no
  // full regions.
  if (desired <= region_data) {
    layout.trailing_region = RegionLayout::make(to_u32(div_ceil(desired, page_size)), h, page_size);
    return layout;
  }
  layout.num_full_regions = to_u32(desired / region_data);
  const std::uint64_t rem = desired % region_data;
  if (rem != 0) {
    // The header is sized for the full capacity even here, so the region's data pages keep their
    // addresses when it grows.
    std::uint32_t h2 = region_header_pages(page_size, capacity);
    ZELK_ASSERT(h2 == h);
    layout.trailing_region = RegionLayout::make(to_u32(div_ceil(rem, page_size)), h2, page_size);
  }
  return layout;
}

DatabaseLayout DatabaseLayout::recalculate(std::uint64_t file_len, std::uint32_t header_pages, std::uint32_t capacity,
                                           std::uint32_t page_size) {
  const std::uint64_t p = page_size;
  const std::uint64_t region_bytes = p * (std::uint64_t{capacity} + header_pages);
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(capacity, header_pages, page_size);
  // The comparison keeps the unsigned subtraction from wrapping when the file is no longer than
  // its header page.
  const std::uint64_t body = file_len > p ? file_len - p : 0;
  layout.num_full_regions = to_u32(body / region_bytes);
  const std::uint64_t rem = body % region_bytes;
  if (rem >= p * (std::uint64_t{header_pages} + 1)) {
    layout.trailing_region =
        RegionLayout::make(to_u32((rem - std::uint64_t{header_pages} * p) / p), header_pages, page_size);
  }
  return layout;
}

std::uint64_t DatabaseLayout::len() const {
  const std::uint32_t n = num_regions();
  ZELK_ASSERT_MSG(n > 0, "region < self.num_regions()");
  const RegionLayout last = region_layout(n - 1);
  return std::uint64_t{page_size()} + full_region_layout.len() * (n - 1) + last.len();
}

RegionLayout DatabaseLayout::region_layout(std::uint32_t region) const {
  ZELK_ASSERT_MSG(region < num_regions(), "region < self.num_regions()");
  if (trailing_region && region == num_regions() - 1) return *trailing_region;
  return full_region_layout;
}

std::uint64_t DatabaseLayout::region_base_address(std::uint32_t region) const {
  return std::uint64_t{page_size()} + std::uint64_t{region} * full_region_layout.len();
}

DatabaseLayout DatabaseLayout::grown_for(std::uint8_t order) const {
  const std::uint64_t p = page_size();
  const std::uint64_t c = capacity();
  const std::uint64_t full = num_full_regions;
  const std::uint64_t t = trailing_region ? trailing_region->num_pages : 0;
  const std::uint64_t q = (std::uint64_t{1} << order) * p;
  std::uint64_t desired;
  if (full == 0) {
    // Any run of 2 * 2^order pages contains a block of 2^order pages aligned to its size, wherever
    // the run begins. With t = 100 and order 7 this gives max(200, 100 + 256) = 356 pages.
    desired = std::max(2 * t * p, t * p + 2 * q);
  } else if (t > 0 && 2 * q >= (c - t) * p) {
    // Twice the request reaches or exceeds what the trailing region can still gain, so a whole
    // region is added after filling it.
    desired = (full + 2) * c * p;
  } else {
    // An exact multiple of the capacity, so calculate() returns no trailing region.
    desired = (full + 1) * c * p;
  }
  DatabaseLayout grown = calculate(desired, capacity(), page_size());
  ZELK_ASSERT_MSG(grown.len() >= len(), "new_layout.len() >= layout.len()");
  return grown;
}

}  // namespace zelk
