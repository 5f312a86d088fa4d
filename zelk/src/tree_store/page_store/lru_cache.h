#pragma once

// A map from file offset to value with second-chance (clock) eviction.
// Invariant: every key of the map is in the queue at least once; the queue
// may also hold stale keys that are no longer in the map.
//
// The map is one flat array of slots (open addressing, linear probing), so
// a lookup reaches the value without following a node pointer; a removal
// shifts the slots after it back instead of leaving a tombstone. Slots only
// move under the holder's exclusive lock: get() under a shared lock may set
// the flag of a slot that other readers look at.

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "zelk/src/tree_store/page_store/open_addressing.h"

namespace zelk {

template <class V>
class SecondChanceCache {
 public:
  SecondChanceCache() = default;
  SecondChanceCache(const SecondChanceCache&) = delete;
  SecondChanceCache& operator=(const SecondChanceCache&) = delete;

  // Key present: value replaced, flag cleared, old value returned.
  std::optional<V> insert(std::uint64_t key, V value) {
    if (Slot* slot = find(key)) {
      slot->second_chance.store(false, std::memory_order_relaxed);
      return std::exchange(slot->value, std::move(value));
    }
    if (2 * (size_ + 1) > capacity_) grow();
    Slot& slot = slots_[empty_slot_for(key)];
    slot.key = key;
    slot.value = std::move(value);
    slot.second_chance.store(false, std::memory_order_relaxed);
    ++size_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // Sets the entry's flag; safe under a shared lock of the holder.
  const V* get(std::uint64_t key) const {
    const Slot* slot = find(key);
    if (slot == nullptr) return nullptr;
    slot->second_chance.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  V* get_mut(std::uint64_t key) {
    Slot* slot = find(key);
    if (slot == nullptr) return nullptr;
    slot->second_chance.store(true, std::memory_order_relaxed);
    return &slot->value;
  }

  // The value without touching its flag: a look that is not a use.
  V* peek(std::uint64_t key) {
    Slot* slot = find(key);
    return slot == nullptr ? nullptr : &slot->value;
  }

  std::optional<V> remove(std::uint64_t key) {
    Slot* slot = find(key);
    if (slot == nullptr) return std::nullopt;
    V value = std::move(slot->value);
    erase(static_cast<std::size_t>(slot - slots_.get()));
    compact_queue();
    return value;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_victim() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      Slot* slot = find(key);
      if (slot == nullptr) continue;
      if (slot->second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, V> victim{key, std::move(slot->value)};
      erase(static_cast<std::size_t>(slot - slots_.get()));
      return victim;
    }
    return std::nullopt;
  }

  // A small table keeps its slots; a large one is given back, so that one
  // big transaction does not leave every later clear sweeping its slots.
  void clear() {
    if (capacity_ > kKeptCapacity) {
      slots_.reset();
      capacity_ = 0;
    } else {
      for (std::size_t i = 0; i < capacity_; ++i) slots_[i].clear();
    }
    size_ = 0;
    queue_ = {};
  }
  std::size_t size() const { return size_; }
  std::size_t queue_size() const { return queue_.size(); }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
    }
  }

 private:
  // No page starts at the last byte offset.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kFirstCapacity = 16;
  static constexpr std::size_t kKeptCapacity = 64;
  static constexpr std::size_t kQueueSlack = 64;

  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
    mutable std::atomic<bool> second_chance{false};

    void clear() {
      key = kEmpty;
      value = V{};
      second_chance.store(false, std::memory_order_relaxed);
    }
    void take(Slot& from) {
      key = from.key;
      value = std::move(from.value);
      second_chance.store(from.second_chance.load(std::memory_order_relaxed), std::memory_order_relaxed);
      from.clear();
    }
  };

  // Fibonacci hashing: offsets are multiples of the page size, and the
  // multiply spreads them over the high bits that pick the slot.
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::size_t mask() const { return capacity_ - 1; }

  Slot* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot;
      if (slot.key == kEmpty) return nullptr;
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
      if (old[i].key != kEmpty) slots_[empty_slot_for(old[i].key)].take(old[i]);
    }
  }

  void erase(std::size_t hole) {
    --size_;
    const std::size_t empty = shift_back_into(
        hole, mask(), [this](std::size_t j) { return slots_[j].key == kEmpty; },
        [this](std::size_t j) { return home(slots_[j].key); },
        [this](std::size_t to, std::size_t from) { slots_[to].take(slots_[from]); });
    slots_[empty].clear();
  }

  // Removals leave their keys in the queue. Once stale keys outnumber live
  // ones the queue is rebuilt from the slots in one sequential pass, which
  // costs less per removal than looking up queued keys one by one (each a
  // random slot); the flags keep the recently used entries' second chance.
  void compact_queue() {
    if (queue_.size() <= 2 * size_ + kQueueSlack) return;
    queue_.clear();
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) queue_.push_back(slots_[i].key);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace zelk
