#pragma once

// A fresh page store over any RawStorage, laid out as a new database file,
// for tests of the page store and of the layers above it.

#include <memory>

#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_store/raw_storage.h"

namespace zelk::testing {

struct PageStoreOptions {
  std::uint32_t page_size = 4096;
  std::uint32_t region_capacity = 1u << 20;
  // Usable bytes of the first layout (a new database file's default).
  std::uint64_t initial_usable_bytes = 1'052'672;
  std::uint64_t max_read_cache_bytes = 64u << 20;
  std::uint64_t max_write_buffer_bytes = 16u << 20;
  std::uint8_t format_version = FILE_FORMAT_VERSION3;
};

// Writes the first image (header, region headers, region-tracker page),
// flushes it, and opens a store on it with needs_recovery clear.
std::shared_ptr<PageStore> new_page_store(std::unique_ptr<RawStorage> storage, const PageStoreOptions& options = {});

}  // namespace zelk::testing
