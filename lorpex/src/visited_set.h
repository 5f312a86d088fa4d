#pragma once

#include <cstdint>
#include <vector>

#include "lorpex/src/bitmap.h"

namespace lorpex {

// The items a search has visited: a flat bit array over ids below a bound (chosen from the index's
// largest id, so that it costs at most about a byte per item), and a compressed bitmap beyond it.
class VisitedSet {
 public:
  explicit VisitedSet(std::uint64_t dense_bound = 0) : bits_((dense_bound + 63) / 64) {}

  // Whether `id` was new; it is visited afterwards.
  bool insert(std::uint32_t id) {
    if (id / 64 < bits_.size()) {
      std::uint64_t mask = std::uint64_t{1} << (id % 64);
      bool fresh = (bits_[id / 64] & mask) == 0;
      bits_[id / 64] |= mask;
      return fresh;
    }
    return beyond_.addChecked(id);
  }
  bool contains(std::uint32_t id) const {
    if (id / 64 < bits_.size()) return (bits_[id / 64] >> (id % 64) & 1) != 0;
    return beyond_.contains(id);
  }
  void clear() {
    std::fill(bits_.begin(), bits_.end(), 0);
    beyond_ = Bitmap();
  }

  // The flat part's bound for an index of `count` items whose largest id is `max_id`.
  static std::uint64_t bound_for(std::uint64_t count, std::uint32_t max_id) {
    return std::min<std::uint64_t>(std::uint64_t{max_id} + 1, 8 * count + 4096);
  }

 private:
  std::vector<std::uint64_t> bits_;
  Bitmap beyond_;
};

}  // namespace lorpex
