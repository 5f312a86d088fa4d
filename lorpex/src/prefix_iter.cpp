#include "lorpex/src/prefix_iter.h"

#include <algorithm>

namespace lorpex {

PrefixIter::PrefixIter(Cursor cursor, Bytes prefix)
    : cursor_(std::move(cursor)), prefix_length_(prefix.size()) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
}

std::expected<std::optional<PrefixRecord>, IndexError> PrefixIter::next() {
  Bytes prefix(prefix_.data(), prefix_length_);
  auto entry = first_ ? cursor_.set_range(prefix) : cursor_.next();
  first_ = false;
  if (!entry) return std::unexpected(IndexError(entry.error()));
  if (!*entry) return std::optional<PrefixRecord>{};
  Bytes key = (*entry)->key;
  if (key.size() < prefix_length_ || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
    return std::optional<PrefixRecord>{};
  }
  auto decoded = decode_node_key(key);
  if (!decoded) return std::unexpected(IndexError::decoding(decoded.error()));
  return std::optional<PrefixRecord>{PrefixRecord{*decoded, (*entry)->value}};
}

std::expected<std::optional<std::pair<NodeKey, Node>>, IndexError> PrefixIter::next_node() {
  auto record = next();
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::pair<NodeKey, Node>>{};
  auto node = decode_node((*record)->value);
  if (!node) return std::unexpected(IndexError::decoding(node.error()));
  return std::optional<std::pair<NodeKey, Node>>{std::pair{(*record)->key, std::move(*node)}};
}

std::expected<bool, IndexError> PrefixIterMut::delete_current() {
  auto deleted = cursor_.delete_current();
  if (!deleted) return std::unexpected(IndexError(deleted.error()));
  return *deleted;
}

std::expected<PrefixIter, IndexError> iter_index_mode_prefix(const Transaction& txn, Database db,
                                                             std::uint16_t index, NodeMode mode) {
  auto cursor = Cursor::open(txn, db);
  if (!cursor) return std::unexpected(IndexError(cursor.error()));
  auto prefix = mode_prefix(index, mode);
  return PrefixIter(std::move(*cursor), prefix);
}

std::expected<PrefixIterMut, IndexError> iter_index_prefix(WriteTxn& txn, Database db,
                                                           std::uint16_t index,
                                                           std::optional<NodeMode> mode) {
  auto cursor = Cursor::open(txn, db);
  if (!cursor) return std::unexpected(IndexError(cursor.error()));
  if (mode) return PrefixIterMut(std::move(*cursor), mode_prefix(index, *mode));
  return PrefixIterMut(std::move(*cursor), index_prefix(index));
}

}  // namespace lorpex
