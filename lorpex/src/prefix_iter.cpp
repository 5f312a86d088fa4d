/*
 * Walks the LMDB records whose key begins with given bytes: a cursor is placed at the first key
 * not below the prefix and advanced until a key no longer matches. The free functions open the
 * cursor and choose the prefix, and next_node adds value decoding to what next returns.
 */
#include "lorpex/src/prefix_iter.h"

#include <algorithm>

#include "common/try.h"

namespace lorpex {

// The prefix must fit the three bytes of prefix_. It is copied because callers pass arrays that
// are gone once the constructor returns.
PrefixIter::PrefixIter(Cursor cursor, Bytes prefix)
    : cursor_(std::move(cursor)), prefix_length_(prefix.size()) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
}

std::expected<std::optional<PrefixRecord>, IndexError> PrefixIter::next() {
  Bytes prefix(prefix_.data(), prefix_length_);
  // The first call seeks, later ones step. A failed seek returns before first_ is cleared, so
  // another call seeks again.
  ASSIGN_OR_RETURN(auto entry, first_ ? cursor_.set_range(prefix) : cursor_.next());
  first_ = false;
  if (!entry) return std::optional<PrefixRecord>{};
  Bytes key = entry->key;
  // Keys are sorted, so matching ones lie together and the first mismatch ends the walk. The size
  // is tested first to keep std::equal from reading past a shorter key.
  if (key.size() < prefix_length_ || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
    return std::optional<PrefixRecord>{};
  }
  ASSIGN_OR_RETURN(NodeKey decoded, decode_node_key(key));
  return std::optional<PrefixRecord>{PrefixRecord{decoded, entry->value}};
}

std::expected<std::optional<std::pair<NodeKey, Node>>, IndexError> PrefixIter::next_node() {
  ASSIGN_OR_RETURN(auto record, next());
  if (!record) return std::optional<std::pair<NodeKey, Node>>{};
  ASSIGN_OR_RETURN(Node node, decode_node(record->value));
  return std::optional<std::pair<NodeKey, Node>>{std::pair{record->key, std::move(node)}};
}

std::expected<bool, IndexError> PrefixIterMut::delete_current() {
  ASSIGN_OR_RETURN(bool deleted, cursor_.delete_current());
  return deleted;
}

std::expected<PrefixIter, IndexError> iter_index_mode_prefix(const Transaction& txn, Database db,
                                                             std::uint16_t index, NodeMode mode) {
  ASSIGN_OR_RETURN(Cursor cursor, Cursor::open(txn, db));
  auto prefix = mode_prefix(index, mode);
  return PrefixIter(std::move(cursor), prefix);
}

std::expected<bool, IndexError> has_updated_marker(const Transaction& txn, Database db, std::uint16_t index) {
  ASSIGN_OR_RETURN(PrefixIter markers, iter_index_mode_prefix(txn, db, index, NodeMode::Updated));
  // One step answers the question, so the cost does not grow with the number of markers.
  ASSIGN_OR_RETURN(auto first, markers.next());
  return first.has_value();
}

std::expected<PrefixIterMut, IndexError> iter_index_prefix(WriteTxn& txn, Database db,
                                                           std::uint16_t index,
                                                           std::optional<NodeMode> mode) {
  ASSIGN_OR_RETURN(Cursor cursor, Cursor::open(txn, db));
  if (mode) return PrefixIterMut(std::move(cursor), mode_prefix(index, *mode));
  return PrefixIterMut(std::move(cursor), index_prefix(index));
}

}  // namespace lorpex
