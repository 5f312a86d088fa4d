#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lorpex/src/bytes.h"
#include "lorpex/src/flat_id_map.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// Item id to stored value: a direct array when the ids are dense enough, else a hash table.
class ValueTable {
 public:
  ValueTable() = default;
  explicit ValueTable(std::vector<std::pair<std::uint32_t, Bytes>> entries);

  std::optional<Bytes> find(std::uint32_t id) const {
    if (!dense_.empty() || sparse_values_.empty()) {
      if (id >= dense_.size() || dense_[id].data() == nullptr) return std::nullopt;
      return dense_[id];
    }
    auto slot = sparse_.find(id);
    if (!slot) return std::nullopt;
    return sparse_values_[*slot];
  }

  // Start loading what a lookup of `id` soon after will read (dense tables only): first the
  // table slot, then, once the slot is likely loaded, the value's bytes.
  void prefetch_slot(std::uint32_t id) const {
    if (id < dense_.size()) __builtin_prefetch(&dense_[id]);
  }
  void prefetch_value(std::uint32_t id) const {
    if (id >= dense_.size()) return;
    const std::uint8_t* p = dense_[id].data();
    for (std::size_t offset = 0; p != nullptr && offset < dense_[id].size(); offset += 64) {
      __builtin_prefetch(p + offset);
    }
  }

 private:
  std::vector<Bytes> dense_;
  FlatIdMap sparse_;
  std::vector<Bytes> sparse_values_;
};

// Where the Item and Links values of one index lie in LMDB's memory map in one committed state,
// so that a search finds them by an array or hash lookup instead of a B-tree descent per neighbour.
// Invariant: used only by read transactions of the same environment that see the same committed
// state (equal transaction id), whose pages LMDB keeps unchanged while such a transaction lives.
class GraphSnapshot {
 public:
  // The snapshot for a read-only transaction, shared through the environment and built on first
  // use of each committed state. None for a write transaction, or when a record of the index
  // cannot be walked (the caller then reads LMDB and meets the failure where the search does).
  static std::shared_ptr<const GraphSnapshot> of(const Transaction& txn, Database db, std::uint16_t index);

  bool serves(const Transaction& txn, Database db, std::uint16_t index) const {
    return txn.read_only() && txn.id() == txn_id_ && db.environment == environment_ && db.dbi == dbi_ &&
           index == index_;
  }
  const ValueTable& items() const { return items_; }
  std::optional<Bytes> links(std::uint32_t id, std::uint8_t layer) const {
    if (layer >= links_.size()) return std::nullopt;
    return links_[layer].find(id);
  }

 private:
  static std::shared_ptr<const GraphSnapshot> build(const Transaction& txn, Database db, std::uint16_t index);

  std::size_t txn_id_ = 0;
  const void* environment_ = nullptr;
  MDB_dbi dbi_ = 0;
  std::uint16_t index_ = 0;
  ValueTable items_;
  std::vector<ValueTable> links_;
};

}  // namespace lorpex
