#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "lorpex/src/bytes.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/key.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/node.h"

namespace lorpex {

struct PrefixRecord {
  NodeKey key;
  Bytes value;  // in LMDB's memory map, valid while the transaction lives
};

// A walk over the records whose key starts with a 2- or 3-byte prefix, in key order. Must be
// dropped (its cursor closed) before its transaction ends.
class PrefixIter {
 public:
  // The next record with its raw value, or none at the end of the prefix.
  std::expected<std::optional<PrefixRecord>, IndexError> next();
  // The next record with its value decoded as a node.
  std::expected<std::optional<std::pair<NodeKey, Node>>, IndexError> next_node();

 protected:
  PrefixIter(Cursor cursor, Bytes prefix);

  Cursor cursor_;
  std::array<std::uint8_t, 3> prefix_{};
  std::size_t prefix_length_ = 0;
  bool first_ = true;

  friend std::expected<PrefixIter, IndexError> iter_index_mode_prefix(const Transaction&, Database,
                                                                      std::uint16_t, NodeMode);
  friend class PrefixIterMut;
};

// The read-write walk: it can delete the record it yielded last; the next step then yields the
// record that followed it.
class PrefixIterMut : public PrefixIter {
 public:
  // False when LMDB reports that the record is already gone.
  std::expected<bool, IndexError> delete_current();

 private:
  using PrefixIter::PrefixIter;
  friend std::expected<PrefixIterMut, IndexError> iter_index_prefix(WriteTxn&, Database,
                                                                   std::uint16_t,
                                                                   std::optional<NodeMode>);
};

// The records of one mode of one index (3-byte prefix), in a read or write transaction.
std::expected<PrefixIter, IndexError> iter_index_mode_prefix(const Transaction& txn, Database db,
                                                             std::uint16_t index, NodeMode mode);

// Whether the index holds any Updated marker, that is a change not yet built.
std::expected<bool, IndexError> has_updated_marker(const Transaction& txn, Database db, std::uint16_t index);

// The records of one index (2-byte prefix) or of one of its modes (3-byte prefix), deletable.
std::expected<PrefixIterMut, IndexError> iter_index_prefix(WriteTxn& txn, Database db,
                                                           std::uint16_t index,
                                                           std::optional<NodeMode> mode);

}  // namespace lorpex
