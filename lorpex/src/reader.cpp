/*
 * Opens a built index and reads its stored vectors and link lists. The open method runs its
 * checks, then copies the index description out of the metadata into the reader. Reads through
 * stored_item and stored_links go to stored_value, which asks snapshot_for for a snapshot and
 * falls back to an LMDB lookup when there is none. The item_vector method skips that path and
 * looks in LMDB directly. The reader keeps no transaction, so the caller passes one to each read;
 * the cached snapshot and the id of the transaction it was last tried for change inside const
 * methods.
 */
#include "lorpex/src/reader.h"

#include "common/try.h"
#include "lorpex/src/key.h"
#include "lorpex/src/node.h"
#include "lorpex/src/prefix_iter.h"

namespace lorpex {
namespace {

constexpr std::uint16_t kIndex = 0;

}  // namespace

template <Distance D>
std::expected<IndexReader<D>, IndexError> IndexReader<D>::open(const Transaction& txn,
                                                               Database database) {
  // The order of the checks decides which error a caller sees. A cleared index reports missing
  // metadata even if an update marker is also present, and a wrong distance is reported before a
  // pending build.
  ASSIGN_OR_RETURN(auto metadata, get_index_metadata(txn, database, kIndex));
  if (!metadata) return std::unexpected(IndexError::MissingMetadata{kIndex});
  ASSIGN_OR_RETURN(auto version, get_index_version(txn, database, kIndex));
  IndexMetadata& m = *metadata;
  if (m.distance != D::name()) {
    return std::unexpected(IndexError::UnmatchingDistance{std::string(m.distance), D::name()});
  }
  // A marker, and equally a failure to read the first one, means the graph is out of date.
  if (has_updated_marker(txn, database, kIndex).value_or(true)) {
    return std::unexpected(IndexError::NeedBuild{kIndex});
  }
  // A failed prefetch fails the whole open, although the prefetch only advises the kernel.
  RETURN_IF_ERROR(prefetch_index(txn, database, m.dimensions, m.max_level, kIndex));

  IndexReader reader;
  reader.entry_points = m.entry_points();
  reader.items = std::move(m.items);
  reader.database = database;
  reader.max_level = m.max_level;
  reader.dimensions = m.dimensions;
  // An index without a stored version still opens, with a default Version; only a failed read of
  // the version is an error.
  reader.version = version.value_or(Version{});
  reader.index = kIndex;
  // Takes the snapshot early so that the first read finds it. The result is ignored because a null
  // snapshot just sends reads to LMDB.
  reader.snapshot_for(txn);
  return reader;
}

template <Distance D>
std::expected<std::optional<std::vector<float>>, IndexError> IndexReader<D>::item_vector(
    const Transaction& txn, std::uint32_t item) const {
  EncodedKey key = encode_node_key(NodeKey::item_key(index, item));
  ASSIGN_OR_RETURN(auto value, get(txn, database, key));
  if (!value) return std::optional<std::vector<float>>{};
  ASSIGN_OR_RETURN(Node node, decode_node(*value));
  // A value that decodes to another node type counts as no vector, while one that fails to decode
  // is an error.
  const auto* stored = std::get_if<ItemNode>(&node);
  if (stored == nullptr) return std::optional<std::vector<float>>{};
  if (stored->dimensions() != dimensions) {
    return std::unexpected(item_dimensions_error(stored->dimensions(), dimensions));
  }
  std::vector<float> vector(stored->dimensions());
  for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = stored->component(i);
  return std::optional<std::vector<float>>{std::move(vector)};
}

template <Distance D>
const GraphSnapshot* IndexReader<D>::snapshot_for(const Transaction& txn) const {
  if (!txn.read_only()) return nullptr;
  if (snapshot_ && snapshot_->serves(txn, database, index)) return snapshot_.get();
  // The id is remembered before the attempt, so a snapshot that could not be taken is not tried
  // again on every read of the same transaction.
  if (snapshot_tried_for_ == txn.id()) return nullptr;
  snapshot_tried_for_ = txn.id();
  snapshot_ = GraphSnapshot::of(txn, database, index);
  return snapshot_.get();
}

template <Distance D>
std::expected<std::optional<Bytes>, IndexError> IndexReader<D>::stored_value(const Transaction& txn,
                                                                             const NodeKey& key) const {
  // Any mode but Item is looked up as a link list, so callers must pass only Item or Links keys.
  if (const GraphSnapshot* snapshot = snapshot_for(txn)) {
    return key.mode == NodeMode::Item ? snapshot->items().find(key.item) : snapshot->links(key.item, key.layer);
  }
  EncodedKey encoded = encode_node_key(key);
  ASSIGN_OR_RETURN(auto value, get(txn, database, encoded));
  return value;
}

template <Distance D>
std::expected<ItemNode, IndexError> IndexReader<D>::stored_item(const Transaction& txn,
                                                                std::uint32_t item) const {
  ASSIGN_OR_RETURN(auto value, stored_value(txn, NodeKey::item_key(index, item)));
  if (!value) return std::unexpected(IndexError::MissingKey{index, "Item", item, 0});
  // The layout is one tag byte, a 4-byte float header and 4 bytes per component, so 3 dimensions
  // need 5 + 4 * 3 = 17 bytes. The size test comes first, so the tag is read only when it exists.
  Bytes bytes = *value;
  // The common case, a well-formed Item node, without the general decoder.
  if (bytes.size() == 5 + 4 * dimensions && bytes[0] == 0) {
    return ItemNode{load_f32_le(bytes.data() + 1), bytes.subspan(5)};
  }
  ASSIGN_OR_RETURN(ItemNode node, decode_item_node(bytes, dimensions));
  return node;
}

template <Distance D>
std::expected<void, IndexError> IndexReader<D>::stored_links(const Transaction& txn, std::uint32_t item,
                                                             std::uint8_t layer,
                                                             std::vector<std::uint32_t>& out) const {
  // A graph written by a build holds at most 32 links per list; this bounds damaged ones.
  constexpr std::size_t kMaxLinks = std::size_t{1} << 20;
  ASSIGN_OR_RETURN(auto value, stored_value(txn, NodeKey::links(index, item, layer)));
  if (!value) return std::unexpected(IndexError::MissingKey{index, "Links", item, layer});
  Bytes bytes = *value;
  constexpr std::uint8_t kLinksTag = 1;
  // Any other value fails as a Links node; let the node decoder say how.
  if (bytes.empty() || bytes[0] != kLinksTag) {
    return std::unexpected(decode_links_node(bytes).error());
  }
  RETURN_IF_ERROR(read_portable_ids(bytes.subspan(1), out, kMaxLinks));
  return {};
}

template <Distance D>
VisitedSet IndexReader<D>::new_visited_set() const {
  // An empty bitmap has no largest id to size the set by, so the bound is then 0.
  return VisitedSet(items.isEmpty() ? 0 : VisitedSet::bound_for(items.cardinality(), items.maximum()));
}

template <Distance D>
void IndexReader<D>::prefetch_items(std::span<const std::uint32_t> ids) const {
  if (!snapshot_) return;
  const ValueTable& table = snapshot_->items();
  // Two passes, so that the slots of all ids are already loading when the first value is asked
  // for.
  for (std::uint32_t id : ids) table.prefetch_slot(id);
  for (std::uint32_t id : ids) table.prefetch_value(id);
}

// The member templates are defined in source files, so each distance needs an instantiation here
// and a matching extern declaration in the header.
template class IndexReader<Cosine>;
template class IndexReader<Euclidean>;
template class IndexReader<Manhattan>;

}  // namespace lorpex
