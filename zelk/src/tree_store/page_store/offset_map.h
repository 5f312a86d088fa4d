#pragma once

// A map from file offset to value in one flat array (open addressing,
// linear probing): a lookup reaches the value without following a node
// pointer, an insert allocates nothing while the slots last, and a removal
// shifts the slots after it back instead of leaving a tombstone. Values move
// when slots do.

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "zelk/src/tree_store/page_store/open_addressing.h"

namespace zelk {

template <class V>
class OffsetMap {
 public:
  OffsetMap() = default;
  OffsetMap(const OffsetMap&) = delete;
  OffsetMap& operator=(const OffsetMap&) = delete;

  V* find(std::uint64_t key) {
    const std::size_t at = slot_of(key);
    return at == npos ? nullptr : &slots_[at].value;
  }
  const V* find(std::uint64_t key) const {
    const std::size_t at = slot_of(key);
    return at == npos ? nullptr : &slots_[at].value;
  }
  // Enters the value, or replaces the one there, which is answered (a
  // default V when the key is new).
  V assign(std::uint64_t key, V value) {
    if (const std::size_t at = slot_of(key); at != npos) return std::exchange(slots_[at].value, std::move(value));
    insert_new(key, std::move(value));
    return V{};
  }
  // Enters a key that is not in the map.
  V& insert_new(std::uint64_t key, V value) {
    if (2 * (size_ + 1) > capacity_) grow();
    Slot& slot = slots_[empty_slot_for(key)];
    slot.key = key;
    slot.value = std::move(value);
    ++size_;
    return slot.value;
  }
  // Removes the key and answers its value.
  std::optional<V> take(std::uint64_t key) {
    const std::size_t at = slot_of(key);
    if (at == npos) return std::nullopt;
    V value = std::move(slots_[at].value);
    erase_at(at);
    return value;
  }
  // Removes every entry for which pred(key, value) holds.
  template <class P>
  void erase_if(P&& pred) {
    for (std::size_t i = 0; i < capacity_;) {
      // An erase shifts a later slot into i, which is then looked at again.
      if (slots_[i].key != kEmpty && pred(slots_[i].key, slots_[i].value)) {
        erase_at(i);
      } else {
        ++i;
      }
    }
  }
  // A table its last fill used well keeps its slots, for the next fill is
  // likely as large (the write buffer fills again at every commit); a large
  // one left mostly empty is given back, so that one big transaction does
  // not leave every later clear and walk sweeping its slots, and so is a
  // huge one, which such a transaction leaves.
  void clear() {
    if (capacity_ > kMaxKeptCapacity || (capacity_ > kKeptCapacity && capacity_ > 4 * size_)) {
      slots_.reset();
      capacity_ = 0;
    } else {
      for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = Slot{};
    }
    size_ = 0;
  }
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
    }
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // No page starts at the last byte offset.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kFirstCapacity = 16;
  static constexpr std::size_t kKeptCapacity = 64;
  static constexpr std::size_t kMaxKeptCapacity = std::size_t{1} << 16;
  static constexpr std::size_t npos = ~std::size_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };

  // Fibonacci hashing: offsets are multiples of the page size, and the
  // multiply spreads them over the high bits that pick the slot.
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t mask() const { return capacity_ - 1; }
  std::size_t slot_of(std::uint64_t key) const {
    if (size_ == 0) return npos;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return i;
      if (slots_[i].key == kEmpty) return npos;
    }
  }
  std::size_t empty_slot_for(std::uint64_t key) const {
    std::size_t i = home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask();
    return i;
  }
  void grow() {
    const std::size_t old_capacity = capacity_;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    capacity_ = old_capacity == 0 ? kFirstCapacity : 2 * old_capacity;
    shift_ = 64 - std::countr_zero(capacity_);
    slots_ = std::make_unique<Slot[]>(capacity_);
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].key != kEmpty) slots_[empty_slot_for(old[i].key)] = std::move(old[i]);
    }
  }
  void erase_at(std::size_t hole) {
    --size_;
    const std::size_t empty = shift_back_into(
        hole, mask(), [this](std::size_t j) { return slots_[j].key == kEmpty; },
        [this](std::size_t j) { return home(slots_[j].key); },
        [this](std::size_t to, std::size_t from) { slots_[to] = std::move(slots_[from]); });
    slots_[empty] = Slot{};
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace zelk
