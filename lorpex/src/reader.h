#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/graph_snapshot.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/metadata.h"
#include "lorpex/src/scored_item.h"
#include "lorpex/src/visited_set.h"

namespace lorpex {

// What one layer search takes besides the query: entry points (in order, not deduplicated), the
// layer, the wanted number of results, and an optional filter of the items that may be results.
struct LayerSearch {
  std::span<const std::uint32_t> entry_points;
  std::uint8_t layer = 0;
  std::uint64_t ef = 1;
  const Bitmap* filter = nullptr;
};

// The read side of one built index, for one command inside one read transaction. Opening refuses
// an index never built, cleared, changed since its build, or built for another distance. Owns
// copies of what it keeps and holds no cursor or transaction.
template <Distance D>
class IndexReader {
 public:
  static std::expected<IndexReader, IndexError> open(const Transaction& txn, Database database);

  // The stored vector, or none when the item has no Item node.
  std::expected<std::optional<std::vector<float>>, IndexError> item_vector(const Transaction& txn,
                                                                         std::uint32_t item) const;

  // The best-first search of one layer from the context's entry points; `visited` is changed in
  // place. Returns the results unordered (search.cpp).
  std::expected<std::vector<ScoredItem>, IndexError> search_layer(const LayerSearch& context,
                                                                  const ItemNode& query,
                                                                  const Transaction& txn,
                                                                  VisitedSet& visited) const;
  // An empty visited set sized for this index.
  VisitedSet new_visited_set() const;

  // The stored Item node of an item, checked against the dimensions; absence is MissingKey.
  std::expected<ItemNode, IndexError> stored_item(const Transaction& txn, std::uint32_t item) const;
  // Starts loading the stored Item values of items about to be read (a hint only).
  void prefetch_items(std::span<const std::uint32_t> items) const;
  // The ids of an item's stored Links node on a layer, ascending; absence is MissingKey.
  std::expected<void, IndexError> stored_links(const Transaction& txn, std::uint32_t item,
                                               std::uint8_t layer, std::vector<std::uint32_t>& out) const;

  std::vector<std::uint32_t> entry_points;
  Bitmap items;
  Database database;
  std::size_t max_level = 0;
  std::size_t dimensions = 0;
  Version version;
  std::uint16_t index = 0;

 private:
  // The snapshot of the transaction's committed state, taken once per state; none for a write
  // transaction or when it cannot be taken.
  const GraphSnapshot* snapshot_for(const Transaction& txn) const;
  // The value under a key, through the snapshot of the transaction's committed state when there is one.
  std::expected<std::optional<Bytes>, IndexError> stored_value(const Transaction& txn, const NodeKey& key) const;

  mutable std::shared_ptr<const GraphSnapshot> snapshot_;
  mutable std::optional<std::size_t> snapshot_tried_for_;
};

// Advises the kernel to read ahead the pages a search will touch, within the byte budget of
// LORPEX_READER_PREFETCH_MEMORY. Called by IndexReader::open once its checks have passed.
std::expected<void, IndexError> prefetch_index(const Transaction& txn, Database database,
                                               std::size_t dimensions, std::size_t max_level,
                                               std::uint16_t index = 0);

// The pages a prefetch advises for one stored value: the value's own bytes widened to whole pages
// and clipped to LMDB's map [map_begin, map_end); empty (length 0) for a value outside the map.
struct PageRange {
  std::uintptr_t begin = 0;
  std::size_t length = 0;
};
PageRange advice_range(std::uintptr_t value, std::size_t length, std::uintptr_t page_size,
                       std::uintptr_t map_begin, std::uintptr_t map_end);

// The budget text: unsigned decimal with an optional leading "+"; anything else gives 0.
std::uint64_t parse_prefetch_budget(const char* text);

extern template class IndexReader<Cosine>;
extern template class IndexReader<Euclidean>;
extern template class IndexReader<Manhattan>;

}  // namespace lorpex
