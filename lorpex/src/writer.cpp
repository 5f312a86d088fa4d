/*
 * Writes, deletes and clears the items of one index inside the caller's transaction. An add reads
 * the length of the first stored item, checks the vector against it and the writer's own
 * dimensions, then puts the Item record and its Updated marker. A delete leaves a marker too, so
 * the next build can tell which ids changed. An error may come after some records were put, and
 * the caller undoes them by aborting the transaction.
 */
#include "lorpex/src/writer.h"

#include "common/try.h"
#include "lorpex/src/vector_check.h"

namespace lorpex {

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::check(std::span<const float> vector,
                                                      std::optional<std::size_t> stored) const {
  // Tested first, because an empty vector would otherwise match a writer of zero dimensions.
  if (dimensions_ == 0) return std::unexpected(IndexError::UnsupportedDimensions{0});
  if (vector.size() != dimensions_) {
    return std::unexpected(IndexError::InvalidVecDimension{dimensions_, vector.size()});
  }
  // A writer opened with other dimensions than the stored items' must not mix lengths.
  if (stored && *stored != vector.size()) {
    return std::unexpected(IndexError::InvalidVecDimension{*stored, vector.size()});
  }
  if (auto fault = find_vector_fault<D>(vector)) return std::unexpected(IndexError::InvalidVector{*fault});
  return {};
}

template <Distance D>
std::expected<std::optional<std::size_t>, IndexError> IndexWriter<D>::stored_dimensions(
    const WriteTxn& txn) const {
  ASSIGN_OR_RETURN(PrefixIter items, iter_index_mode_prefix(txn, database_, index_, NodeMode::Item));
  // One item is enough to learn the length, since each add is checked against it before it stores
  // anything.
  ASSIGN_OR_RETURN(auto first, items.next());
  if (!first) return std::nullopt;
  ASSIGN_OR_RETURN(Node node, decode_node(first->value));
  const auto* item = std::get_if<ItemNode>(&node);
  if (item == nullptr) return std::unexpected(decode_item_node(first->value, dimensions_).error());
  return item->dimensions();
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::put_updated_marker(WriteTxn& txn,
                                                                   std::uint32_t item) const {
  EncodedKey key = encode_node_key(NodeKey::updated(index_, item));
  // The key carries all the information, and repeated changes to one id overwrite the same record.
  RETURN_IF_ERROR(put(txn, database_, key, Bytes{}));
  return {};
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::put_item(WriteTxn& txn, std::uint32_t item,
                                                         std::span<const float> vector) const {
  Bytes bytes = float_bytes(vector);
  EncodedKey key = encode_node_key(NodeKey::item_key(index_, item));
  // The header is computed from the vector by the distance type; for Cosine it is the norm, so {3,
  // 4} is stored with 5.
  RETURN_IF_ERROR(put(txn, database_, key, encode_item_node(D::header(bytes), bytes)));
  return put_updated_marker(txn, item);
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::add_item(WriteTxn& txn, std::uint32_t item,
                                                         std::span<const float> vector) const {
  ASSIGN_OR_RETURN(auto stored, stored_dimensions(txn));
  RETURN_IF_ERROR(check(vector, stored));
  return put_item(txn, item, vector);
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::add_items(WriteTxn& txn,
                                                          std::span<const ItemVector> items) const {
  // Returns before any check, so an empty batch succeeds even on a writer of zero dimensions.
  if (items.empty()) return {};
  // In an empty index this stays none for the whole batch; the check against dimensions_ still
  // keeps the lengths equal.
  ASSIGN_OR_RETURN(auto stored, stored_dimensions(txn));
  for (const ItemVector& item : items) {
    RETURN_IF_ERROR(check(item.vector, stored));
    RETURN_IF_ERROR(put_item(txn, item.id, item.vector));
  }
  return {};
}

template <Distance D>
std::expected<bool, IndexError> IndexWriter<D>::del_item(WriteTxn& txn, std::uint32_t item) const {
  EncodedKey key = encode_node_key(NodeKey::item_key(index_, item));
  ASSIGN_OR_RETURN(bool deleted, del(txn, database_, key));
  // An id that was not stored changes nothing, so it gets no marker.
  if (!deleted) return false;
  RETURN_IF_ERROR(put_updated_marker(txn, item));
  return true;
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::clear(WriteTxn& txn) const {
  // With no mode given, the walk covers the records of all modes under this index number and
  // leaves other indexes alone.
  ASSIGN_OR_RETURN(PrefixIterMut iter, iter_index_prefix(txn, database_, index_, std::nullopt));
  while (true) {
    ASSIGN_OR_RETURN(auto record, iter.next());
    if (!record) return {};
    RETURN_IF_ERROR(iter.delete_current());
  }
}

// The header declares these instantiations extern, so other sources link to the ones made here.
template class IndexWriter<Cosine>;
template class IndexWriter<Euclidean>;
template class IndexWriter<Manhattan>;

}  // namespace lorpex
