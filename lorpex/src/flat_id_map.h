#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace lorpex {

// An insert-only open-addressing hash map from a 64-bit key to a 32-bit value, for the read-only
// tables of a build: filled once by one thread, then read by many without locks.
// Invariant: the capacity is a power of two at least twice the number of keys, so every probe
// sequence ends at an empty slot.
class FlatIdMap {
 public:
  explicit FlatIdMap(std::size_t expected_keys = 0) { rehash(capacity_for(expected_keys)); }

  // Returns false (and keeps the old value) when the key is already there.
  bool insert(std::uint64_t key, std::uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) rehash(2 * slots_.size());
    return insert_slot(key, value);
  }

  std::optional<std::uint32_t> find(std::uint64_t key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return std::nullopt;
      if (s.key == key) return s.value;
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
    bool used = false;
  };

  static std::size_t capacity_for(std::size_t keys) { return std::bit_ceil(std::max<std::size_t>(16, 2 * keys)); }

  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }

  bool insert_slot(std::uint64_t key, std::uint32_t value) {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {key, value, true};
        ++size_;
        return true;
      }
      if (s.key == key) return false;
    }
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) insert_slot(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace lorpex
