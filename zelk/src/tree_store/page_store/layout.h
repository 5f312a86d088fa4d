#pragma once

// The division of a database file into a header page and regions. Every
// region is `header_pages` region-header pages followed by its data pages;
// all regions but the last are full, the last may be a shorter trailing one.

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

// Invariant: num_pages > 0.
struct RegionLayout {
  std::uint32_t num_pages = 0;
  std::uint32_t header_pages = 0;
  std::uint32_t page_size = 0;

  static RegionLayout make(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);
  std::uint64_t len() const { return (std::uint64_t{num_pages} + header_pages) * page_size; }
  std::uint64_t header_bytes() const { return std::uint64_t{header_pages} * page_size; }
  std::uint64_t data_bytes() const { return std::uint64_t{num_pages} * page_size; }
  std::string debug_text() const;

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// Pages of a region header for regions of `capacity` data pages: room for the
// 8-byte prefix and the byte form of an allocator of that capacity.
std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t capacity);

// Invariants: at least one region; a trailing region shares header_pages and
// page_size with the full regions and has 1..capacity data pages.
struct DatabaseLayout {
  std::optional<RegionLayout> trailing_region;
  RegionLayout full_region_layout;
  std::uint32_t num_full_regions = 0;

  static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t capacity, std::uint32_t page_size);
  // Rebuilds the layout of an existing file from its length; a partial region
  // without room for its header and one data page is ignored.
  static DatabaseLayout recalculate(std::uint64_t file_len, std::uint32_t region_header_pages, std::uint32_t capacity,
                                    std::uint32_t page_size);

  std::uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1u : 0u); }
  std::uint64_t len() const;
  RegionLayout region_layout(std::uint32_t region) const;
  std::uint64_t region_base_address(std::uint32_t region) const;
  std::uint32_t page_size() const { return full_region_layout.page_size; }
  std::uint32_t capacity() const { return full_region_layout.num_pages; }

  // The layout to grow to when no region can serve an allocation of 2^order pages.
  DatabaseLayout grown_for(std::uint8_t order) const;

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

}  // namespace zelk
