#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

// The write side of one index inside one LMDB database. Keeps no state between calls: every effect
// is a write in the caller's transaction, which the caller commits or aborts. Every item write or
// delete leaves the Updated marker (index, Updated, id, 0) with an empty value for the next build.
template <Distance D>
class IndexWriter {
 public:
  IndexWriter(Database database, std::size_t dimensions, std::uint16_t index = 0)
      : database_(database), dimensions_(dimensions), index_(index) {}

  // Stores (or replaces) the item's vector; refuses a vector of another length.
  std::expected<void, IndexError> add_item(WriteTxn& txn, std::uint32_t item,
                                           std::span<const float> vector) const;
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
  std::expected<void, IndexError> put_updated_marker(WriteTxn& txn, std::uint32_t item) const;

  Database database_;
  std::size_t dimensions_;
  std::uint16_t index_;
};

extern template class IndexWriter<Cosine>;
extern template class IndexWriter<Euclidean>;
extern template class IndexWriter<Manhattan>;

}  // namespace lorpex
