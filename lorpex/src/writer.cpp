#include "lorpex/src/writer.h"

namespace lorpex {

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::put_updated_marker(WriteTxn& txn,
                                                                   std::uint32_t item) const {
  EncodedKey key = encode_node_key(NodeKey::updated(index_, item));
  auto written = put(txn, database_, key, Bytes{});
  if (!written) return std::unexpected(IndexError(written.error()));
  return {};
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::add_item(WriteTxn& txn, std::uint32_t item,
                                                         std::span<const float> vector) const {
  if (vector.size() != dimensions_) {
    return std::unexpected(IndexError::InvalidVecDimension{dimensions_, vector.size()});
  }
  Bytes bytes = float_bytes(vector);
  EncodedKey key = encode_node_key(NodeKey::item_key(index_, item));
  auto written = put(txn, database_, key, encode_item_node(D::header(bytes), bytes));
  if (!written) return std::unexpected(IndexError(written.error()));
  return put_updated_marker(txn, item);
}

template <Distance D>
std::expected<bool, IndexError> IndexWriter<D>::del_item(WriteTxn& txn, std::uint32_t item) const {
  EncodedKey key = encode_node_key(NodeKey::item_key(index_, item));
  auto deleted = del(txn, database_, key);
  if (!deleted) return std::unexpected(IndexError(deleted.error()));
  if (!*deleted) return false;
  auto marked = put_updated_marker(txn, item);
  if (!marked) return std::unexpected(marked.error());
  return true;
}

template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::clear(WriteTxn& txn) const {
  auto iter = iter_index_prefix(txn, database_, index_, std::nullopt);
  if (!iter) return std::unexpected(iter.error());
  while (true) {
    auto record = iter->next();
    if (!record) return std::unexpected(record.error());
    if (!*record) return {};
    auto deleted = iter->delete_current();
    if (!deleted) return std::unexpected(deleted.error());
  }
}

template class IndexWriter<Cosine>;
template class IndexWriter<Euclidean>;
template class IndexWriter<Manhattan>;

}  // namespace lorpex
