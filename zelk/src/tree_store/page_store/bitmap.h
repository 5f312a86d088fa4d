#pragma once

// Bitmaps of the buddy allocator and the region tracker, with their byte forms.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"

namespace zelk {

// `len` bits in 64-bit words; bit b is bit b % 64 of word b / 64.
// Byte form: u32 len, then every word as u64.
class WordBitmap {
 public:
  WordBitmap() = default;
  explicit WordBitmap(std::uint32_t len, bool set = false);

  std::uint32_t len() const { return len_; }
  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  std::span<const std::uint64_t> words() const { return words_; }
  std::span<std::uint64_t> words_mut() { return words_; }

  std::size_t byte_length() const { return 4 + 8 * words_.size(); }
  static std::size_t byte_length_for(std::uint32_t bits) { return 4 + 8 * ((std::size_t{bits} + 63) / 64); }
  void append_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // A damaged form (shorter than 4 bytes, words not whole, fewer words than
  // len needs) is a corruption error.
  static StorageResult<WordBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const WordBitmap&, const WordBitmap&) = default;

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

// Levels of WordBitmaps, root (at most 64 bits) first, leaf (one bit per
// item) last. Invariant: an upper bit is set exactly when all 64 bits of the
// word below are set. Set means taken.
// Byte form: u32 height h; h u32 end offsets (from this form's first byte);
// then the WordBitmap forms of the levels, root first.
class HierarchicalBitmap {
 public:
  HierarchicalBitmap() = default;
  explicit HierarchicalBitmap(std::uint32_t items);  // every bit set

  std::uint32_t len() const { return leaf().len(); }
  std::uint32_t get_height() const { return static_cast<std::uint32_t>(levels_.size()); }
  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  std::optional<std::uint32_t> find_first_unset() const;
  // Whether any leaf word is not all ones.
  bool any_unset() const;
  const WordBitmap& leaf() const { return levels_.back(); }
  std::size_t leaf_word_count() const { return leaf().words().size(); }

  std::size_t byte_length() const;
  static std::size_t byte_length_for(std::uint32_t items);
  void append_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // Also checks that the levels have the shape `new` gives and keep the
  // hierarchy invariant, so that find_first_unset cannot run off a word.
  static StorageResult<HierarchicalBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const HierarchicalBitmap&, const HierarchicalBitmap&) = default;

 private:
  static std::vector<std::uint32_t> level_sizes(std::uint32_t items);  // root first
  bool well_formed() const;
  std::vector<WordBitmap> levels_;
};

}  // namespace zelk
