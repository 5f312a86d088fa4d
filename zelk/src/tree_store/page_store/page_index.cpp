/*
 * Maintains the table from file offset to cached image while readers walk it without a lock. Slots
 * live in chunks of 1024 that stay where they are once made; growth publishes a larger directory
 * naming the same chunks. Release stores pair with acquire loads, so whoever sees a pointer also
 * sees what was written behind it.
 */
#include "zelk/src/tree_store/page_store/page_index.h"

#include <bit>

namespace zelk {

// A page size of 0 becomes 1 so that slot_of never divides by zero; 4096 gives a shift of 12.
PageImageIndex::PageImageIndex(std::uint64_t page_size)
    : page_size_(page_size == 0 ? 1 : page_size),
      shift_(std::has_single_bit(page_size_) ? std::countr_zero(page_size_) : -1) {}

// Each growth copies the chunk pointers, so the newest directory names them all; deleting through
// older ones too would free chunks twice.
PageImageIndex::~PageImageIndex() {
  if (directories_.empty()) return;
  const Directory& last = *directories_.back();
  for (std::size_t i = 0; i < last.size; ++i) delete last.chunks[i].load(std::memory_order_relaxed);
}

std::atomic<PageBuffer*>& PageImageIndex::slot_for(std::uint64_t offset) {
  const std::uint64_t slot = slot_of(offset);
  const std::uint64_t c = slot >> kChunkBits;
  Directory* dir = directory_.load(std::memory_order_acquire);
  if (dir != nullptr && c < dir->size) {
    if (Chunk* chunk = dir->chunks[c].load(std::memory_order_acquire)) return chunk->slots[slot & kChunkMask];
  }
  std::lock_guard lock(grow_lock_);
  // Loaded again because another writer may have grown the directory before this one got the lock.
  dir = directory_.load(std::memory_order_relaxed);
  if (dir == nullptr || c >= dir->size) {
    // A larger directory names the same chunks; the old one stays for
    // readers that loaded it.
    auto grown = std::make_unique<Directory>();
    // With 4096-byte pages, offset 20 MiB is slot 5120 in chunk 5, so the directory gets 8
    // entries.
    grown->size = std::bit_ceil(c + 1);
    grown->chunks = std::make_unique<std::atomic<Chunk*>[]>(grown->size);
    for (std::size_t i = 0; dir != nullptr && i < dir->size; ++i) {
      grown->chunks[i].store(dir->chunks[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    dir = grown.get();
    directories_.push_back(std::move(grown));
    directory_.store(dir, std::memory_order_release);
  }
  Chunk* chunk = dir->chunks[c].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Chunk;
    dir->chunks[c].store(chunk, std::memory_order_release);
  }
  return chunk->slots[slot & kChunkMask];
}

void PageImageIndex::set(std::uint64_t offset, PageBuffer* image) {
  slot_for(offset).store(image, std::memory_order_release);
}

void PageImageIndex::clear(std::uint64_t offset) {
  const std::uint64_t slot = slot_of(offset);
  Directory* dir = directory_.load(std::memory_order_acquire);
  // An offset without a directory entry or chunk has no image, so clearing it allocates nothing.
  if (dir == nullptr || (slot >> kChunkBits) >= dir->size) return;
  Chunk* chunk = dir->chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  if (chunk != nullptr) chunk->slots[slot & kChunkMask].store(nullptr, std::memory_order_release);
}

}  // namespace zelk
