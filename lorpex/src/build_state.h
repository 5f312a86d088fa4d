#pragma once

#include <oneapi/tbb/concurrent_hash_map.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/build_stats.h"
#include "lorpex/src/scored_item.h"
#include "lorpex/src/flat_id_map.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/node.h"
#include "lorpex/src/visited_list_pool.h"

namespace lorpex {

// Neighbour limits of the graph: on layer 0 and on every layer above it.
inline constexpr std::size_t kMaxLinksLayer0 = 32;
inline constexpr std::size_t kMaxLinksUpper = 16;
inline constexpr std::size_t layer_limit(std::size_t level) {
  return level == 0 ? kMaxLinksLayer0 : kMaxLinksUpper;
}

// The link list of one item on one layer. Invariant: count <= 32; only pairs[0, count) are links.
// A list carried over from the stored graph unchanged holds its ids without their distances
// (0.0 in their place) until a choice among its links needs them.
struct LayerLinks {
  std::uint16_t count = 0;
  bool distances_known = true;
  std::array<ScoredItem, kMaxLinksLayer0> pairs{};

  std::span<const ScoredItem> links() const { return {pairs.data(), count}; }
  void push(ScoredItem p) { pairs[count++] = p; }
  static LayerLinks from(std::span<const ScoredItem> list, bool distances_known = true);
};

// A read-only view of the stored items and links of one index, taken once per build. It points
// into LMDB's memory map of the build's write transaction, which must not be written while the
// view is in use. Items get dense ordinals (in the order added) for the walks' visited lists.
class FrozenView {
 public:
  FrozenView(std::uint16_t index, std::size_t dimensions, std::size_t expected_entries);

  // Records a stored Item value; any value that is not an Item node of `dimensions` components
  // is refused with a decoding failure.
  std::expected<void, IndexError> add_item(std::uint32_t id, Bytes value);
  void add_links(std::uint32_t id, std::uint8_t level, Bytes value);

  std::uint16_t index() const { return index_; }
  // The length of every stored Item value; absent when the index stores no item.
  std::optional<std::size_t> item_size() const;
  std::size_t item_count() const { return nodes_.size(); }

  // Call once every item is added: ids dense enough get a direct lookup table.
  void finish_items();
  std::optional<std::uint32_t> ordinal(std::uint32_t id) const {
    if (identity_ordinals_) {
      if (id >= nodes_.size()) return std::nullopt;
      return id;
    }
    if (!direct_ordinals_.empty()) {
      if (id >= direct_ordinals_.size() || direct_ordinals_[id] == kNoOrdinal) return std::nullopt;
      return direct_ordinals_[id];
    }
    return item_ordinals_.find(id);
  }
  const ItemNode& node_at(std::uint32_t ordinal) const { return nodes_[ordinal]; }
  void prefetch_node(std::uint32_t ordinal) const { __builtin_prefetch(&nodes_[ordinal]); }
  std::uint32_t id_at(std::uint32_t ordinal) const { return ids_[ordinal]; }

  // The item's stored node, or MissingKey (mode "Item").
  std::expected<ItemNode, IndexError> frozen_item(std::uint32_t id) const;
  // The item's stored links on the layer, or none when not stored (or an Item node is stored).
  std::expected<std::optional<Bitmap>, IndexError> frozen_links(std::uint32_t id,
                                                                std::uint8_t level) const;

  struct StoredLinks {
    std::uint32_t item;
    std::uint8_t level;
    Bytes value;
  };
  // The link table in its own iteration order (the order the entries were added).
  std::span<const StoredLinks> link_entries() const { return links_; }
  bool has_links() const { return !links_.empty(); }

 private:
  static std::uint64_t link_key(std::uint32_t id, std::uint8_t level) {
    return std::uint64_t{id} << 8 | level;
  }

  static constexpr std::uint32_t kNoOrdinal = 0xFFFFFFFF;

  std::uint16_t index_;
  std::size_t dimensions_;
  FlatIdMap item_ordinals_;
  std::vector<std::uint32_t> direct_ordinals_;
  // The ids are exactly 0 .. n-1, so each id is its own ordinal.
  bool identity_ordinals_ = false;
  std::vector<ItemNode> nodes_;
  std::vector<std::uint32_t> ids_;  // by ordinal
  FlatIdMap link_positions_;
  std::vector<StoredLinks> links_;
};

// One in-memory layer of a running build: item id to its LayerLinks, shared by all pool threads.
// Every operation works on one whole entry under that entry's lock, so a reader sees a list as it
// stood before or after an update, never half-written, and concurrent updates of one entry run
// one after the other, each from the list the previous one left.
// Items of the frozen view live in a flat slot array indexed by their ordinal (layer 0, where
// nearly every item has an entry); other items, and every item of the sparse upper layers, in a
// concurrent hash map.
class LayerMap {
 public:
  // `dense_over`: the view whose items get flat slots; none keeps every entry in the hash map.
  explicit LayerMap(const FrozenView* dense_over = nullptr);

  // Appends the ids of `item`'s list to `out`; gives `item` an empty entry when it has none.
  void append_ids(std::uint32_t item, std::vector<std::uint32_t>& out);
  std::optional<LayerLinks> snapshot(std::uint32_t item);
  void insert_if_absent(std::uint32_t item);
  void replace(std::uint32_t item, const LayerLinks& links);
  // Runs `change` on `item`'s entry (created empty when absent) while holding that entry.
  template <class F>
  void update(std::uint32_t item, F&& change) {
    if (Slot* s = slot(item)) {
      SlotLock lock(*s);
      s->present = true;
      change(s->links);
      return;
    }
    Map::accessor entry;
    map_.insert(entry, item);
    change(entry->second);
  }

  // Not safe while other threads change the map.
  std::size_t size() const;
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t ordinal = 0; ordinal < dense_size_; ++ordinal) {
      if (slots_[ordinal].present) f(view_->id_at(ordinal), slots_[ordinal].links);
    }
    for (const auto& [item, links] : map_) f(item, links);
  }

 private:
  struct Slot {
    std::atomic<bool> locked{false};
    bool present = false;
    LayerLinks links;
  };
  // A spin lock: entries are held only while a list of at most 32 pairs is copied or rebuilt.
  class SlotLock {
   public:
    explicit SlotLock(Slot& slot) : slot_(slot) {
      while (slot_.locked.exchange(true, std::memory_order_acquire)) {
        while (slot_.locked.load(std::memory_order_relaxed)) __builtin_ia32_pause();
      }
    }
    ~SlotLock() { slot_.locked.store(false, std::memory_order_release); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

   private:
    Slot& slot_;
  };
  struct IdHash {
    static std::size_t hash(std::uint32_t id) { return std::size_t{id} * 0x9E3779B97F4A7C15ull; }
    static bool equal(std::uint32_t a, std::uint32_t b) { return a == b; }
  };
  using Map = tbb::concurrent_hash_map<std::uint32_t, LayerLinks, IdHash>;

  Slot* slot(std::uint32_t item);

  const FrozenView* view_;
  std::size_t dense_size_ = 0;
  std::unique_ptr<Slot[]> slots_;
  Map map_;
};

// The ordered in-memory layers, index = level.
using Layers = std::vector<std::unique_ptr<LayerMap>>;

// The state of one build, shared by its insertion and repair tasks. Everything but `layers` (and
// the visited lists) is read-only while a stage runs.
struct GraphBuildState {
  std::vector<float> level_weights;
  std::vector<std::uint32_t> entry_points;
  Layers layers;
  std::function<bool()> cancel;
  std::uint64_t ef_construction = 0;
  std::size_t max_level = 0;
  float alpha = 1.0f;
  // Visited lists for the layer walks, one per concurrent walk, sized by the item table.
  std::unique_ptr<VisitedListPool> visited;
  // Set once the repair has carried every stored list into `layers`: walks then read the
  // in-memory lists alone.
  bool layers_hold_stored_links = false;

  bool cancelled() const { return cancel && cancel(); }
};

// Appends empty layers until there are `count`; layer 0 gets flat slots for the view's items.
void add_empty_layers(Layers& layers, std::size_t count, const FrozenView& view);

}  // namespace lorpex
