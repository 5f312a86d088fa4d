#pragma once

// A map from file offset to value with second-chance (clock) eviction.
// Invariant: every key of the map is in the queue at least once; the queue
// may also hold stale keys that are no longer in the map.
//
// The entries live in an OffsetMap. Slots only move under the holder's
// exclusive lock: get() under a shared lock may set the flag of a slot that
// other readers look at.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "zelk/src/tree_store/page_store/offset_map.h"

namespace zelk {

template <class V>
class SecondChanceCache {
 public:
  SecondChanceCache() = default;
  SecondChanceCache(const SecondChanceCache&) = delete;
  SecondChanceCache& operator=(const SecondChanceCache&) = delete;

  // Key present: value replaced, flag cleared, old value returned.
  std::optional<V> insert(std::uint64_t key, V value) {
    if (Entry* entry = map_.find(key)) {
      entry->second_chance.store(false, std::memory_order_relaxed);
      return std::exchange(entry->value, std::move(value));
    }
    map_.insert_new(key, Entry(std::move(value)));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Sets the entry's flag; safe under a shared lock of the holder.
  const V* get(std::uint64_t key) const {
    const Entry* entry = map_.find(key);
    if (entry == nullptr) return nullptr;
    entry->second_chance.store(true, std::memory_order_relaxed);
    return &entry->value;
  }

  V* get_mut(std::uint64_t key) {
    Entry* entry = map_.find(key);
    if (entry == nullptr) return nullptr;
    entry->second_chance.store(true, std::memory_order_relaxed);
    return &entry->value;
  }

  // The value without touching its flag: a look that is not a use.
  V* peek(std::uint64_t key) {
    Entry* entry = map_.find(key);
    return entry == nullptr ? nullptr : &entry->value;
  }

  std::optional<V> remove(std::uint64_t key) {
    std::optional<Entry> removed = map_.take(key);
    if (!removed) return std::nullopt;
    compact_queue();
    return std::move(removed->value);
  }

  std::optional<std::pair<std::uint64_t, V>> pop_victim() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      Entry* entry = map_.find(key);
      if (entry == nullptr) continue;
      if (entry->second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(key);
        continue;
      }
      return std::pair<std::uint64_t, V>{key, std::move(map_.take(key)->value)};
    }
    return std::nullopt;
  }

  void clear() {
    map_.clear();
    queue_.clear();
  }

  std::size_t size() const { return map_.size(); }
  std::size_t queue_size() const { return queue_.size(); }
  bool contains(std::uint64_t key) const { return map_.find(key) != nullptr; }

  template <class F>
  void for_each(F&& f) {
    map_.for_each([&f](std::uint64_t key, Entry& entry) { f(key, entry.value); });
  }

 private:
  static constexpr std::size_t kQueueSlack = 64;

  struct Entry {
    V value{};
    mutable std::atomic<bool> second_chance{false};

    Entry() = default;
    explicit Entry(V v) : value(std::move(v)) {}
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)), second_chance(other.second_chance.load(std::memory_order_relaxed)) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      second_chance.store(other.second_chance.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };

  // Removals leave their keys in the queue. Once stale keys outnumber live
  // ones the queue is rebuilt from the slots in one sequential pass, which
  // costs less per removal than looking up queued keys one by one (each a
  // random slot); the flags keep the recently used entries' second chance.
  void compact_queue() {
    if (queue_.size() <= 2 * map_.size() + kQueueSlack) return;
    queue_.clear();
    map_.for_each([this](std::uint64_t key, const Entry&) { queue_.push_back(key); });
  }

  OffsetMap<Entry> map_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace zelk
