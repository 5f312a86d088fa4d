#include "lorpex/src/graph_snapshot.h"

#include "lorpex/src/prefix_iter.h"

namespace lorpex {

std::shared_ptr<const GraphSnapshot> GraphSnapshot::of(const Transaction& txn, Database db,
                                                       std::uint16_t index) {
  if (!txn.read_only()) return nullptr;
  auto cached = std::static_pointer_cast<const GraphSnapshot>(txn.environment_cache());
  if (cached && cached->serves(txn, db, index)) return cached;
  auto built = build(txn, db, index);
  if (built && (!cached || cached->txn_id_ <= built->txn_id_)) txn.set_environment_cache(built);
  return built;
}

std::shared_ptr<const GraphSnapshot> GraphSnapshot::build(const Transaction& txn, Database db,
                                                          std::uint16_t index) {
  auto stats = stat(txn, db);
  if (!stats) return nullptr;
  auto snapshot = std::make_shared<GraphSnapshot>();
  snapshot->txn_id_ = txn.id();
  snapshot->dbi_ = db.dbi;
  snapshot->index_ = index;
  snapshot->slots_ = FlatIdMap(stats->entries);
  snapshot->values_.reserve(stats->entries);
  for (NodeMode mode : {NodeMode::Links, NodeMode::Item}) {
    auto records = iter_index_mode_prefix(txn, db, index, mode);
    if (!records) return nullptr;
    while (true) {
      auto record = records->next();
      if (!record) return nullptr;
      if (!*record) break;
      const NodeKey& key = (*record)->key;
      std::uint64_t slot = mode == NodeMode::Item ? item_key(key.item) : links_key(key.item, key.layer);
      snapshot->slots_.insert(slot, static_cast<std::uint32_t>(snapshot->values_.size()));
      snapshot->values_.push_back((*record)->value);
    }
  }
  return snapshot;
}

}  // namespace lorpex
