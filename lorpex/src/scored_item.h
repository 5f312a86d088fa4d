#pragma once

#include <bit>
#include <cstdint>

namespace lorpex {

// An item with its distance to a query item.
struct ScoredItem {
  float distance = 0.0f;
  std::uint32_t item = 0;

  friend bool operator==(const ScoredItem&, const ScoredItem&) = default;
};

// Pair order: the distances' IEEE-754 bit patterns as unsigned integers, then the item ids. For
// the index's non-negative distances this is numeric order, and every NaN sorts after +infinity.
inline bool pair_less(const ScoredItem& a, const ScoredItem& b) {
  auto da = std::bit_cast<std::uint32_t>(a.distance);
  auto db = std::bit_cast<std::uint32_t>(b.distance);
  return da != db ? da < db : a.item < b.item;
}

}  // namespace lorpex
