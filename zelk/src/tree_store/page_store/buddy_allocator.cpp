/*
 * Hands out, takes back and serialises aligned power-of-two runs of pages, with one free and one
 * allocated bitmap per order. Indices count blocks, not pages: block b of order k starts at page b
 * * 2^k, and its parent is b / 2. A set bit means taken in a free bitmap but handed out in an
 * allocated one. The inner functions and claim change just the free bitmaps; alloc, free and
 * record_alloc also keep the allocated mark. Resizing uses the former, so pages past the length
 * end up in neither.
 */
#include "zelk/src/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <string>

#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/bytes.h"

// Byte form (little-endian), m = max_order:
//   0          1        m
//   1          3        zero
//   4          4        len
//   8          4(m+1)   end offset of each order's free bitmap, order 0 first
//   12+4m      4(m+1)   end offset of each order's allocated bitmap
//   16+8m      rest     free bitmaps (hierarchical form) of orders 0..m, then
//                       allocated bitmaps (word form) of orders 0..m
// End offsets count from the allocator's first byte.

namespace zelk {

namespace {

// Order of the largest block that fits, capped at kMaxMaxOrder: 1000 has bit width 10 and gives 9.
// Capacity must be nonzero, since a width of 0 would give -1.
std::uint8_t max_order_for(std::uint32_t capacity) {
  return static_cast<std::uint8_t>(std::min<int>(std::bit_width(capacity) - 1, BuddyAllocator::kMaxMaxOrder));
}

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity) {
  ZELK_ASSERT_MSG(capacity > 0, "capacity > 0");
  ZELK_ASSERT_MSG(num_pages <= capacity, "num_pages <= capacity");
  max_order_ = max_order_for(capacity);
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    free_.emplace_back(capacity >> k);
    allocated_.emplace_back(capacity >> k);
  }
  std::uint32_t start = 0;
  // Covers the pages with the largest blocks first, which keeps start a multiple of the next block
  // size. With 5 pages of 8, order 2 takes block 0 and order 0 takes block 4; the pages left over
  // stay marked taken.
  for (int k = max_order_; k >= 0; --k) {
    while (std::uint64_t{start} + (std::uint64_t{1} << k) <= num_pages) {
      free_[k].clear(start >> k);
      start += 1u << k;
    }
  }
  ZELK_ASSERT(start == num_pages);
  len_ = num_pages;
}

// Rounds up to whole 64-bit words, so 8 pages report 64; capacity_items() has the exact figure.
std::uint32_t BuddyAllocator::capacity() const {
  return static_cast<std::uint32_t>(64 * free_.front().leaf_word_count());
}

std::optional<std::uint32_t> BuddyAllocator::alloc_inner(std::uint8_t order) {
  if (auto block = free_[order].find_first_unset()) {
    free_[order].set(*block);
    return block;
  }
  if (order >= max_order_) return std::nullopt;
  auto parent = alloc_inner(order + 1);
  if (!parent) return std::nullopt;
  // Splitting parent p gives halves 2p and 2p + 1. The right half becomes free and the left goes
  // to the caller, which may split it again.
  free_[order].clear(2 * *parent + 1);
  return 2 * *parent;
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  auto block = alloc_inner(order);
  // Marked here rather than in alloc_inner, whose recursion also takes larger blocks just to split
  // them.
  if (block) allocated_[order].set(*block);
  return block;
}

// Marks a block free, merging it with free buddies. A buddy beyond the
// order's bitmap (capacities that are not a power of two) never merges.
void BuddyAllocator::free_inner(std::uint32_t index, std::uint8_t order) {
  while (order < max_order_) {
    std::uint32_t buddy = index ^ 1;
    if (buddy >= free_[order].len() || free_[order].get(buddy)) break;
    // The buddy must stop being free at this order, because the pair becomes one free block at a
    // higher one.
    free_[order].set(buddy);
    index /= 2;
    ++order;
  }
  free_[order].clear(index);
}

// Index and order must be those of a live allocation; merging starts at the order given.
void BuddyAllocator::free(std::uint32_t page_index, std::uint8_t order) {
  ZELK_ASSERT_MSG(order <= max_order_, "order <= self.max_order");
  allocated_[order].clear(page_index);
  free_inner(page_index, order);
}

// Looks for a free block that is this one or encloses it; smaller free blocks inside it do not
// count. An order above max_order_ skips the loop and yields false.
bool BuddyAllocator::can_claim(std::uint32_t index, std::uint8_t order) const {
  for (; order <= max_order_; ++order, index /= 2) {
    if (index >= free_[order].len()) return false;
    if (!free_[order].get(index)) return true;
  }
  return false;
}

bool BuddyAllocator::claim(std::uint32_t index, std::uint8_t order) {
  if (!can_claim(index, order)) return false;
  // Walk up to the free block that contains this one, then split it down.
  std::uint8_t top = order;
  while (free_[top].get(index >> (top - order))) ++top;
  free_[top].set(index >> (top - order));
  // Each level on the way down frees the half that does not hold the target. For page 5 of 8 free
  // pages, top is 3, and the loop frees block 0 of order 2, block 3 of order 1 and page 4.
  for (std::uint8_t k = top; k-- > order;) {
    std::uint32_t half = index >> (k - order);
    free_[k].clear(half ^ 1);
  }
  return true;
}

StorageResult<void> BuddyAllocator::record_alloc(std::uint32_t page_index, std::uint8_t order) {
  // The bounds come first because they guard the indexing of allocated_, and claim comes last
  // because it changes the free bitmaps when it succeeds.
  if (order > max_order_ || page_index >= allocated_[order].len() || !claim(page_index, order)) {
    return std::unexpected(StorageFailure::corrupted("page " + std::to_string(page_index) + " of order " +
                                                     std::to_string(unsigned{order}) + " is not free"));
  }
  allocated_[order].set(page_index);
  return {};
}

// Walks the blocks of [from, to) as the buddy structure aligns them, largest
// aligned blocks first, freeing (grow) or claiming (shrink) each.
void BuddyAllocator::grow_or_shrink(std::uint32_t from, std::uint32_t to, bool grow) {
  std::uint64_t c = from;
  auto step = [&](int k) {
    std::uint32_t block = static_cast<std::uint32_t>(c >> k);
    if (grow) {
      free_inner(block, static_cast<std::uint8_t>(k));
    } else {
      ZELK_ASSERT_MSG(claim(block, static_cast<std::uint8_t>(k)), "shrinking over a free block");
    }
    c += std::uint64_t{1} << k;
  };
  // Climbs from c by its alignment: from 5 to 8 it steps over page 5, then pages 6 and 7 as one
  // order 1 block. The loop below handles a start of 0, top-order blocks and the tail, where sizes
  // shrink again.
  while (c != 0) {
    int e = std::countr_zero(static_cast<std::uint32_t>(c));
    if (e >= max_order_ || c + (std::uint64_t{1} << e) > to) break;
    step(e);
  }
  for (int k = max_order_; k >= 0; --k) {
    while (c + (std::uint64_t{1} << k) <= to) step(k);
  }
  ZELK_ASSERT(c == to);
}

void BuddyAllocator::resize(std::uint32_t new_len) {
  ZELK_ASSERT_MSG(new_len <= capacity(), "new_size <= self.capacity()");
  ZELK_ASSERT_MSG(new_len <= capacity_items(), "new_size <= capacity");
  if (new_len > len_) grow_or_shrink(len_, new_len, true);
  if (new_len < len_) grow_or_shrink(new_len, len_, false);
  len_ = new_len;
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_[k].any_unset()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

bool BuddyAllocator::is_allocated(std::uint32_t page_index, std::uint8_t order) const {
  return order <= max_order_ && page_index < allocated_[order].len() && allocated_[order].get(page_index);
}

bool BuddyAllocator::is_free(std::uint32_t page_index, std::uint8_t order) const {
  return order <= max_order_ && page_index < free_[order].len() && !free_[order].get(page_index);
}

std::size_t BuddyAllocator::byte_length_for(std::uint32_t capacity) {
  std::uint8_t m = max_order_for(capacity);
  std::size_t n = 16 + 8 * std::size_t{m};
  for (std::uint8_t k = 0; k <= m; ++k) {
    n += HierarchicalBitmap::byte_length_for(capacity >> k) + WordBitmap::byte_length_for(capacity >> k);
  }
  return n;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  const std::size_t header = 16 + 8 * std::size_t{max_order_};
  std::vector<std::uint8_t> out(header, 0);
  out[0] = max_order_;
  le::put_u32(out, 4, len_);
  for (std::size_t k = 0; k <= max_order_; ++k) {
    free_[k].append_bytes(out);
    ZELK_ASSERT(out.size() <= UINT32_MAX);
    le::put_u32(out, 8 + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  for (std::size_t k = 0; k <= max_order_; ++k) {
    allocated_[k].append_bytes(out);
    ZELK_ASSERT(out.size() <= UINT32_MAX);
    le::put_u32(out, 12 + 4 * max_order_ + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

// Every page below len lies in exactly one free or allocated block, and no
// block reaches len or beyond.
bool BuddyAllocator::consistent() const {
  std::vector<bool> covered(len_, false);
  auto cover = [&](std::uint32_t block, std::uint8_t k) {
    std::uint64_t first = std::uint64_t{block} << k, end = first + (std::uint64_t{1} << k);
    if (end > len_) return false;
    for (std::uint64_t p = first; p < end; ++p) {
      if (covered[p]) return false;
      covered[p] = true;
    }
    return true;
  };
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    auto free_words = free_[k].leaf().words();
    auto alloc_words = allocated_[k].words();
    const std::uint32_t bits = free_[k].len();
    for (std::size_t w = 0; w < free_words.size(); ++w) {
      std::uint64_t marks = ~free_words[w] | (w < alloc_words.size() ? alloc_words[w] : 0);
      for (; marks != 0; marks &= marks - 1) {
        std::uint32_t bit = static_cast<std::uint32_t>(64 * w + std::countr_zero(marks));
        // Catches padding bits past the bitmap's end before get is called with them.
        if (bit >= bits) return false;
        bool is_free_block = !free_[k].get(bit);
        // cover runs once per bit, so it would not notice a block marked both free and allocated.
        if (is_free_block && allocated_[k].get(bit)) return false;
        if (!cover(bit, k)) return false;
      }
    }
  }
  return std::ranges::all_of(covered, [](bool c) { return c; });
}

StorageResult<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [](const std::string& why) {
    return std::unexpected(StorageFailure::corrupted("buddy allocator: " + why));
  };
  if (bytes.size() < 16) return bad("too short");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = le::u32(bytes, 4);
  if (a.max_order_ > kMaxMaxOrder) return bad("order out of range");
  const std::size_t m = a.max_order_;
  const std::size_t header = 16 + 8 * m;
  if (bytes.size() < header) return bad("too short for its orders");
  std::size_t start = header;
  // The two offset tables adjoin, so one index walks both: with m = 3, entries 0 to 3 end free
  // bitmaps and 4 to 7 end allocated ones.
  for (std::size_t i = 0; i < 2 * (m + 1); ++i) {
    std::size_t end = le::u32(bytes, 8 + 4 * i);
    if (end < start || end > bytes.size()) return bad("end offset out of range");
    auto piece = bytes.subspan(start, end - start);
    if (i <= m) {
      auto level = HierarchicalBitmap::from_bytes(piece);
      if (!level) return std::unexpected(level.error());
      a.free_.push_back(std::move(*level));
    } else {
      auto level = WordBitmap::from_bytes(piece);
      if (!level) return std::unexpected(level.error());
      a.allocated_.push_back(std::move(*level));
    }
    start = end;
  }
  const std::uint32_t capacity = a.free_[0].len();
  if (capacity == 0 || max_order_for(capacity) != a.max_order_ || a.len_ > capacity) return bad("bad capacity");
  for (std::size_t k = 0; k <= m; ++k) {
    if (a.free_[k].len() != capacity >> k || a.allocated_[k].len() != capacity >> k) return bad("bitmap sizes differ");
  }
  // Comes after the size checks, because consistent() indexes both bitmaps of an order by the same
  // bit number.
  if (!a.consistent()) return bad("free and allocated blocks overlap");
  return a;
}

}  // namespace zelk
