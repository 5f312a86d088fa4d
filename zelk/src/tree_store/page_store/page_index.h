#pragma once

// The read cache's images by file offset, for readers that take no lock: a
// page's slot lies at an address computed from its offset (a directory of
// chunks of slots), so a lookup is two dependent loads and no probing.
// Writers (the cache, under its stripe lock for the offset) set and clear
// slots; the images themselves are kept alive by the cache and, once taken
// out, by ReadEpoch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zelk/src/tree_store/page_store/page_buffer.h"

namespace zelk {

class PageImageIndex {
 public:
  explicit PageImageIndex(std::uint64_t page_size);
  ~PageImageIndex();
  PageImageIndex(const PageImageIndex&) = delete;
  PageImageIndex& operator=(const PageImageIndex&) = delete;

  // The image cached at `offset`, or null.
  PageBuffer* find(std::uint64_t offset) const {
    const std::uint64_t slot = slot_of(offset);
    const Directory* dir = directory_.load(std::memory_order_acquire);
    if (dir == nullptr || (slot >> kChunkBits) >= dir->size) return nullptr;
    const Chunk* chunk = dir->chunks[slot >> kChunkBits].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return chunk->slots[slot & kChunkMask].load(std::memory_order_acquire);
  }
  void set(std::uint64_t offset, PageBuffer* image);
  void clear(std::uint64_t offset);

 private:
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::uint64_t kChunkMask = (std::uint64_t{1} << kChunkBits) - 1;
  struct Chunk {
    std::atomic<PageBuffer*> slots[std::size_t{1} << kChunkBits] = {};
  };
  struct Directory {
    std::size_t size = 0;
    std::unique_ptr<std::atomic<Chunk*>[]> chunks;
  };

  std::uint64_t slot_of(std::uint64_t offset) const { return shift_ >= 0 ? offset >> shift_ : offset / page_size_; }
  // The slot for `offset`, its chunk made when missing.
  std::atomic<PageBuffer*>& slot_for(std::uint64_t offset);

  std::uint64_t page_size_;
  int shift_;  // log2 of the page size when it is a power of two, else -1
  std::atomic<Directory*> directory_{nullptr};
  std::mutex grow_lock_;
  // Replaced directories stay readable: a reader may still walk one.
  std::vector<std::unique_ptr<Directory>> directories_;
};

}  // namespace zelk
