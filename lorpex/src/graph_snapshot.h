#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lorpex/src/bytes.h"
#include "lorpex/src/flat_id_map.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// Where the Item and Links values of one index lie in LMDB's memory map in one committed state,
// so that a search finds them by a hash lookup instead of a B-tree descent per neighbour.
// Invariant: used only by read transactions of the same environment that see the same committed
// state (equal transaction id), whose pages LMDB keeps unchanged while such a transaction lives.
class GraphSnapshot {
 public:
  // The snapshot for a read-only transaction, shared through the environment and built on first
  // use of each committed state. None for a write transaction, or when a record of the index
  // cannot be walked (the caller then reads LMDB and meets the failure where the search does).
  static std::shared_ptr<const GraphSnapshot> of(const Transaction& txn, Database db, std::uint16_t index);

  bool serves(const Transaction& txn, Database db, std::uint16_t index) const {
    return txn.read_only() && txn.id() == txn_id_ && db.dbi == dbi_ && index == index_;
  }
  std::optional<Bytes> item(std::uint32_t id) const { return find(item_key(id)); }
  std::optional<Bytes> links(std::uint32_t id, std::uint8_t layer) const { return find(links_key(id, layer)); }

 private:
  static std::uint64_t item_key(std::uint32_t id) { return id; }
  static std::uint64_t links_key(std::uint32_t id, std::uint8_t layer) {
    return std::uint64_t{1} << 40 | std::uint64_t{id} << 8 | layer;
  }
  static std::shared_ptr<const GraphSnapshot> build(const Transaction& txn, Database db, std::uint16_t index);

  std::optional<Bytes> find(std::uint64_t key) const {
    auto slot = slots_.find(key);
    if (!slot) return std::nullopt;
    return values_[*slot];
  }

  std::size_t txn_id_ = 0;
  MDB_dbi dbi_ = 0;
  std::uint16_t index_ = 0;
  FlatIdMap slots_;
  std::vector<Bytes> values_;
};

}  // namespace lorpex
