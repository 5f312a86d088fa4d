#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "lorpex/src/distance.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/prefix_iter.h"

namespace lorpex {

// The settings of one build.
struct IndexBuilder {
  // The source of the level draws: one 32-bit output per drawn item.
  std::function<std::uint32_t()> random;
  // Asked at fixed intervals, from any pool thread; true stops the build with BuildCancelled.
  std::function<bool()> cancel = [] { return false; };
  std::size_t ef_construction = 100;
  float alpha = 1.0f;
};

// One item of a batch: its id and a view of its vector.
struct ItemVector {
  std::uint32_t id = 0;
  std::span<const float> vector;
};

// The write side of one index inside one LMDB database. Keeps no state between calls: every effect
// is a write in the caller's transaction, which the caller commits or aborts. Every item write or
// delete leaves the Updated marker (index, Updated, id, 0) with an empty value for the next build.
template <Distance D>
class IndexWriter {
 public:
  IndexWriter(Database database, std::size_t dimensions, std::uint16_t index = 0)
      : database_(database), dimensions_(dimensions), index_(index) {}

  // Stores (or replaces) the item's vector. Refuses a vector whose length is not the writer's
  // dimensions or the length of the items already stored, and one that find_vector_fault refuses.
  std::expected<void, IndexError> add_item(WriteTxn& txn, std::uint32_t item,
                                           std::span<const float> vector) const;
  // add_item for every item in order, the stored length read once; the first refusal ends it.
  std::expected<void, IndexError> add_items(WriteTxn& txn, std::span<const ItemVector> items) const;
  // Whether an Item node was deleted; its Links nodes stay until the next build.
  std::expected<bool, IndexError> del_item(WriteTxn& txn, std::uint32_t item) const;
  // Deletes every record of the index, metadata included.
  std::expected<void, IndexError> clear(WriteTxn& txn) const;

  // Builds or brings up to date the graph over the stored items, in the caller's write
  // transaction (defined, and instantiated for the three distances, in build.cpp).
  std::expected<void, IndexError> build(WriteTxn& txn, IndexBuilder& builder) const;

  Database database() const { return database_; }
  std::size_t dimensions() const { return dimensions_; }
  std::uint16_t index() const { return index_; }

 private:
  // The vector's refusal, if any, against the writer's dimensions and the stored length.
  std::expected<void, IndexError> check(std::span<const float> vector,
                                        std::optional<std::size_t> stored) const;
  // The component count of the index's first stored item; none while it stores no item.
  std::expected<std::optional<std::size_t>, IndexError> stored_dimensions(const WriteTxn& txn) const;
  std::expected<void, IndexError> put_item(WriteTxn& txn, std::uint32_t item,
                                           std::span<const float> vector) const;
  std::expected<void, IndexError> put_updated_marker(WriteTxn& txn, std::uint32_t item) const;

  Database database_;
  std::size_t dimensions_;
  std::uint16_t index_;
};

extern template class IndexWriter<Cosine>;
extern template class IndexWriter<Euclidean>;
extern template class IndexWriter<Manhattan>;

}  // namespace lorpex
