/*
 * Builds lookup tables of one index's items and per-layer links as a read transaction sees them,
 * and shares them through the environment's cache. GraphSnapshot::of returns the cached snapshot
 * when it serves the request; otherwise build walks the item and link records and fills one
 * ValueTable for items and one per layer.
 */
#include "lorpex/src/graph_snapshot.h"

#include <algorithm>

#include "lorpex/src/prefix_iter.h"

namespace lorpex {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, Bytes>>;

// The records of one mode, or none when the walk fails.
std::optional<std::vector<PrefixRecord>> records_of(const Transaction& txn, Database db,
                                                    std::uint16_t index, NodeMode mode) {
  auto iter = iter_index_mode_prefix(txn, db, index, mode);
  if (!iter) return std::nullopt;
  std::vector<PrefixRecord> out;
  while (true) {
    auto record = iter->next();
    // An empty outer result is a failure, which discards the records read so far; an empty inner
    // one is the normal end.
    if (!record) return std::nullopt;
    if (!*record) return out;
    out.push_back(**record);
  }
}

}  // namespace

ValueTable::ValueTable(Entries entries) {
  // 64 bits wide, so that max_id + 1 below cannot wrap for the id 0xFFFFFFFF.
  std::uint64_t max_id = 0;
  for (const auto& [id, value] : entries) max_id = std::max<std::uint64_t>(max_id, id);
  // A direct array costs at most a few slots per entry.
  if (max_id < 4 * entries.size() + 1024) {
    // With 10 entries the limit is 1064: a largest id of 1063 gives an array of 1064 slots, while
    // 1064 goes to the hash map.
    dense_.resize(entries.empty() ? 0 : max_id + 1);
    for (const auto& [id, value] : entries) dense_[id] = value;
    return;
  }
  sparse_ = FlatIdMap(entries.size());
  for (const auto& [id, value] : entries) {
    // The map stores the position the value is about to take, so this must come before the
    // push_back.
    sparse_.insert(id, static_cast<std::uint32_t>(sparse_values_.size()));
    sparse_values_.push_back(value);
  }
}

std::shared_ptr<const GraphSnapshot> GraphSnapshot::of(const Transaction& txn, Database db,
                                                       std::uint16_t index) {
  // Callers must handle null: it is returned for a write transaction and when a walk fails.
  if (!txn.read_only()) return nullptr;
  auto cached = std::static_pointer_cast<const GraphSnapshot>(txn.environment_cache());
  if (cached && cached->serves(txn, db, index)) return cached;
  auto built = build(txn, db, index);
  // A reader on an older transaction does not replace a newer snapshot: built at 7 with 8 cached,
  // it is returned but not cached.
  if (built && (!cached || cached->txn_id_ <= built->txn_id_)) txn.set_environment_cache(built);
  return built;
}

std::shared_ptr<const GraphSnapshot> GraphSnapshot::build(const Transaction& txn, Database db,
                                                          std::uint16_t index) {
  auto items = records_of(txn, db, index, NodeMode::Item);
  auto links = records_of(txn, db, index, NodeMode::Links);
  if (!items || !links) return nullptr;
  auto snapshot = std::make_shared<GraphSnapshot>();
  snapshot->txn_id_ = txn.id();
  snapshot->environment_ = db.environment;
  snapshot->dbi_ = db.dbi;
  snapshot->index_ = index;
  Entries item_entries;
  item_entries.reserve(items->size());
  for (const PrefixRecord& r : *items) item_entries.emplace_back(r.key.item, r.value);
  snapshot->items_ = ValueTable(std::move(item_entries));
  std::vector<Entries> by_layer;
  for (const PrefixRecord& r : *links) {
    // The position is the layer number, so a layer without records still gets an empty table below
    // higher ones.
    if (r.key.layer >= by_layer.size()) by_layer.resize(r.key.layer + 1);
    by_layer[r.key.layer].emplace_back(r.key.item, r.value);
  }
  for (Entries& layer : by_layer) snapshot->links_.emplace_back(std::move(layer));
  return snapshot;
}

}  // namespace lorpex
