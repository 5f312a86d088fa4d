#pragma once

// Writing the format-2 stored allocation state: each region's allocator in its
// region header, the region tracker in the page the file header names.
//
// Region header, header_pages × page size bytes at the region's first byte:
//   0  1  1 (region header version)
//   1  3  not written
//   4  4  length n of the allocator bytes
//   8  n  the region's BuddyAllocator byte form
// The region-tracker page begins with the RegionTracker byte form.

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/cached_file.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/page_store/region.h"

namespace zelk {

// Writes through the write buffer; the caller flushes and syncs. A tracker
// page or region header too small for its byte form is a corruption error.
StorageResult<void> write_region_headers(const DatabaseHeader& header, const Allocators& allocators,
                                         CachedPageFile& file);

// The allocator stored in one region header's bytes. A wrong version byte, a
// length that runs past the header or allocator bytes that do not decode are
// a corruption error.
StorageResult<BuddyAllocator> decode_region_header(std::span<const std::uint8_t> header_bytes);

}  // namespace zelk
