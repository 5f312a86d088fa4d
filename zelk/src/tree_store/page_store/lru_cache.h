#pragma once

// A map from file offset to value with second-chance (clock) eviction.
// Invariant: every key of the map is in the queue at least once; the queue
// may also hold stale keys that are no longer in the map.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zelk {

template <class V>
class SecondChanceCache {
 public:
  // Key present: value replaced, flag cleared, old value returned.
  std::optional<V> insert(std::uint64_t key, V value) {
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (inserted) {
      queue_.push_back(key);
      return std::nullopt;
    }
    it->second.second_chance.store(false, std::memory_order_relaxed);
    return std::exchange(it->second.value, std::move(value));
  }

  // Sets the entry's flag; safe under a shared lock of the holder.
  const V* get(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  V* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    map_.erase(it);
    compact_queue();
    return value;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_victim() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      if (it->second.second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, V> victim{key, std::move(it->second.value)};
      map_.erase(it);
      return victim;
    }
    return std::nullopt;
  }

  // A fresh map rather than map_.clear(), which would keep (and sweep at
  // every later clear) the bucket array of the largest size ever held.
  void clear() {
    map_ = decltype(map_)();
    queue_.clear();
  }
  std::size_t size() const { return map_.size(); }
  std::size_t queue_size() const { return queue_.size(); }
  bool contains(std::uint64_t key) const { return map_.contains(key); }

  template <class F>
  void for_each(F&& f) {
    for (auto& [key, entry] : map_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> second_chance{false};
  };

  // At most two keys per removal, so stale keys go lazily.
  void compact_queue() {
    if (queue_.size() <= 2 * map_.size()) return;
    for (int i = 0; i < 2 && !queue_.empty(); ++i) {
      std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it != map_.end()) {
        it->second.second_chance.store(false, std::memory_order_relaxed);
        queue_.push_back(key);
      }
    }
  }

  // Node-based, so entries (with their atomic flags) never move.
  std::unordered_map<std::uint64_t, Entry> map_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace zelk
