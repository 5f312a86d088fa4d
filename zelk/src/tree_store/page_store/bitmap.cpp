/*
 * Keeps sets of bits in 64-bit words and stacks such bitmaps into a tree whose root fits one word.
 * A bit in an upper level is set exactly when the word it stands for one level down is full, so a
 * search for a clear bit reads one word per level. Setting and clearing a leaf bit carry the
 * change upward to keep that rule, and the search relies on it. Both forms serialize to
 * little-endian bytes, and reading them back checks the shape before the bitmap is used.
 */
#include "zelk/src/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::size_t at = out.size();
  out.resize(at + 4);
  le::put_u32(out, at, v);
}

}  // namespace

// Rounds up to whole words, so 65 bits take two. With `set`, the bits past the length are set too,
// which lets a partly used last word count as full.
WordBitmap::WordBitmap(std::uint32_t len, bool set)
    : len_(len), words_((std::size_t{len} + 63) / 64, set ? kAllOnes : 0) {}

bool WordBitmap::get(std::uint32_t bit) const {
  ZELK_ASSERT_MSG(bit < len_, "bit < self.len");
  return (words_[bit / 64] >> (bit % 64)) & 1;
}

void WordBitmap::set(std::uint32_t bit) {
  ZELK_ASSERT_MSG(bit < len_, "bit < self.len");
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void WordBitmap::clear(std::uint32_t bit) {
  if (bit >= len_) panic(std::to_string(bit) + " must be less than " + std::to_string(len_));
  words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

void WordBitmap::append_bytes(std::vector<std::uint8_t>& out) const {
  append_u32(out, len_);
  std::size_t at = out.size();
  out.resize(at + 8 * words_.size());
  for (std::uint64_t w : words_) {
    le::put_u64(out, at, w);
    at += 8;
  }
}

std::vector<std::uint8_t> WordBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_bytes(out);
  return out;
}

// Needs a 4-byte length and whole words after it, at least enough for that length. Extra words are
// accepted and kept here; the hierarchical form rejects them later.
StorageResult<WordBitmap> WordBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return std::unexpected(StorageFailure::corrupted("bitmap of " + std::to_string(bytes.size()) + " bytes"));
  }
  WordBitmap map;
  map.len_ = le::u32(bytes, 0);
  std::size_t words = (bytes.size() - 4) / 8;
  if (words < (std::size_t{map.len_} + 63) / 64) {
    return std::unexpected(StorageFailure::corrupted("bitmap of " + std::to_string(map.len_) + " bits in " +
                                                     std::to_string(words) + " words"));
  }
  map.words_.resize(words);
  for (std::size_t i = 0; i < words; ++i) map.words_[i] = le::u64(bytes, 4 + 8 * i);
  return map;
}

// Sizes run from root to leaf: 5000 items need 79 bits above them and 2 above those, giving {2,
// 79, 5000}. Zero items give one level without words.
std::vector<std::uint32_t> HierarchicalBitmap::level_sizes(std::uint32_t items) {
  std::vector<std::uint32_t> sizes{items};
  while (sizes.back() > 64) sizes.push_back((sizes.back() + 63) / 64);
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

// Starts with every bit set at each level, which already satisfies the rule for full words; items
// become findable once cleared.
HierarchicalBitmap::HierarchicalBitmap(std::uint32_t items) {
  for (std::uint32_t bits : level_sizes(items)) levels_.emplace_back(bits, true);
}

bool HierarchicalBitmap::get(std::uint32_t bit) const { return leaf().get(bit); }

void HierarchicalBitmap::set(std::uint32_t bit) {
  std::size_t level = levels_.size() - 1;
  levels_[level].set(bit);
  std::uint32_t i = bit;
  while (level > 0) {
    // The word is tested after the bit is set, because only a word that has just become full sets
    // the bit above.
    bool full = levels_[level].words()[i / 64] == kAllOnes;
    i /= 64;
    --level;
    if (!full) {
      // A word with a clear bit makes all its ancestors clear. The break comes before the
      // decrement, as the unsigned level would wrap below 0.
      for (;; i /= 64, --level) {
        levels_[level].clear(i);
        if (level == 0) break;
      }
      return;
    }
    levels_[level].set(i);
  }
}

// One clear bit means no word above it can be full, so the path is cleared without testing: bit
// 4999 clears 78 and then 1.
void HierarchicalBitmap::clear(std::uint32_t bit) {
  std::uint32_t i = bit;
  for (std::size_t level = levels_.size(); level-- > 0; i /= 64) levels_[level].clear(i);
}

std::optional<std::uint32_t> HierarchicalBitmap::find_first_unset() const {
  auto root = levels_.front().words();
  // The root is empty for zero items; a full root means that no leaf bit is clear.
  if (root.empty() || root[0] == kAllOnes) return std::nullopt;
  std::uint32_t d = static_cast<std::uint32_t>(std::countr_one(root[0]));
  for (std::size_t level = 1; level < levels_.size(); ++level) {
    std::uint64_t word = levels_[level].words()[d];
    ZELK_ASSERT_MSG(word != kAllOnes, "word != u64::MAX");
    // The position found in one level is the word to read in the next. From word 78, with its
    // first seven bits set, the result is 64 * 78 + 7 = 4999.
    d = 64 * d + static_cast<std::uint32_t>(std::countr_one(word));
  }
  return d;
}

bool HierarchicalBitmap::any_unset() const {
  // Comparing whole words works because the bits past the leaf's length stay set; otherwise a
  // partial last word would look free.
  return std::ranges::any_of(leaf().words(), [](std::uint64_t w) { return w != kAllOnes; });
}

std::size_t HierarchicalBitmap::byte_length() const {
  std::size_t n = 4 + 4 * levels_.size();
  for (const auto& level : levels_) n += level.byte_length();
  return n;
}

std::size_t HierarchicalBitmap::byte_length_for(std::uint32_t items) {
  auto sizes = level_sizes(items);
  std::size_t n = 4 + 4 * sizes.size();
  for (std::uint32_t bits : sizes) n += WordBitmap::byte_length_for(bits);
  return n;
}

void HierarchicalBitmap::append_bytes(std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  append_u32(out, get_height());
  // End offsets count from the start of this bitmap, not of `out`, which may already hold other
  // data. Three levels make the first one start at 4 + 12 = 16.
  std::size_t end = 4 + 4 * levels_.size();
  for (const auto& level : levels_) {
    end += level.byte_length();
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& level : levels_) level.append_bytes(out);
  ZELK_ASSERT(out.size() - start == end);
}

std::vector<std::uint8_t> HierarchicalBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_bytes(out);
  return out;
}

// The shape `new` gives for the leaf's length, every bit beyond a level's
// length set, and each upper bit set exactly when its word below is full.
bool HierarchicalBitmap::well_formed() const {
  auto sizes = level_sizes(leaf().len());
  if (sizes.size() != levels_.size()) return false;
  for (std::size_t l = 0; l < levels_.size(); ++l) {
    const WordBitmap& level = levels_[l];
    if (level.len() != sizes[l] || level.words().size() != (std::size_t{sizes[l]} + 63) / 64) return false;
    if (level.len() % 64 != 0 && !level.words().empty()) {
      // For 79 bits, 79 % 64 = 15, so bits 15 to 63 of the last word must be set.
      std::uint64_t beyond = kAllOnes << (level.len() % 64);
      if ((level.words().back() & beyond) != beyond) return false;
    }
    if (l + 1 == levels_.size()) continue;
    auto below = levels_[l + 1].words();
    // Makes sure that each bit of this level has a word below before the loop indexes it.
    if (below.size() != level.len()) return false;
    for (std::uint32_t b = 0; b < level.len(); ++b) {
      if (level.get(b) != (below[b] == kAllOnes)) return false;
    }
  }
  return true;
}

StorageResult<HierarchicalBitmap> HierarchicalBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [&](const std::string& why) {
    return std::unexpected(StorageFailure::corrupted("hierarchical bitmap: " + why));
  };
  if (bytes.size() < 4) return bad("too short");
  std::uint32_t height = le::u32(bytes, 0);
  // 64^6 exceeds every 32-bit item count.
  if (height == 0 || height > 6 || bytes.size() < 4 + 4 * std::size_t{height}) return bad("bad height");
  HierarchicalBitmap map;
  std::size_t start = 4 + 4 * std::size_t{height};
  for (std::uint32_t l = 0; l < height; ++l) {
    std::size_t end = le::u32(bytes, 4 + 4 * l);
    // Each level starts where the previous one ended. An end before the start would make the
    // unsigned length wrap.
    if (end < start || end > bytes.size()) return bad("level end offset out of range");
    auto level = WordBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return std::unexpected(level.error());
    map.levels_.push_back(std::move(*level));
    start = end;
  }
  // Contradicting levels are reported as corruption here, since the search would end the process
  // on them.
  if (!map.well_formed()) return bad("levels do not match");
  return map;
}

}  // namespace zelk
