#pragma once

// The per-region buddy allocator: pages handed out in power-of-two runs; a
// page of order k spans 2^k data pages and starts at a multiple of 2^k.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/bitmap.h"

namespace zelk {

// Invariants: a free block of order k is marked free only at order k; every
// page below len() lies in exactly one free block or in exactly one block
// marked in an allocated bitmap; pages at or beyond len() are in no free block.
class BuddyAllocator {
 public:
  static constexpr std::uint8_t kMaxMaxOrder = 20;

  BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity);

  std::optional<std::uint32_t> alloc(std::uint8_t order);
  void free(std::uint32_t page_index, std::uint8_t order);
  // Marks a specific block allocated, splitting the free block around it.
  // A block that lies in no free block (already allocated, or out of range)
  // is a corruption error and leaves the allocator unchanged.
  StorageResult<void> record_alloc(std::uint32_t page_index, std::uint8_t order);
  void resize(std::uint32_t new_len);

  std::uint32_t len() const { return len_; }
  std::uint32_t capacity() const;
  std::uint8_t max_order() const { return max_order_; }
  std::optional<std::uint8_t> highest_free_order() const;
  bool is_allocated(std::uint32_t page_index, std::uint8_t order) const;
  bool is_free(std::uint32_t page_index, std::uint8_t order) const;

  std::size_t byte_length() const { return byte_length_for(capacity_items()); }
  // The byte form's length depends only on the capacity.
  static std::size_t byte_length_for(std::uint32_t capacity);
  std::vector<std::uint8_t> to_bytes() const;
  // A damaged form is a corruption error, never an abort.
  static StorageResult<BuddyAllocator> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator() = default;
  std::optional<std::uint32_t> alloc_inner(std::uint8_t order);
  void free_inner(std::uint32_t page_index, std::uint8_t order);
  bool claim(std::uint32_t page_index, std::uint8_t order);
  bool can_claim(std::uint32_t page_index, std::uint8_t order) const;
  void grow_or_shrink(std::uint32_t from, std::uint32_t to, bool grow);
  std::uint32_t capacity_items() const { return free_.front().len(); }
  bool consistent() const;

  std::uint8_t max_order_ = 0;
  std::uint32_t len_ = 0;
  std::vector<HierarchicalBitmap> free_;
  std::vector<WordBitmap> allocated_;
};

}  // namespace zelk
