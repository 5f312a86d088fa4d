#pragma once

// Persistent savepoints as stored in the system table persistent_savepoints.
// This engine creates none; it reads the ones a file holds at open so that
// page reclamation respects them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/txn_tracker.h"

namespace zelk {

// A savepoint in memory. An ephemeral one deregisters itself when destroyed;
// every savepoint read from storage is not ephemeral.
struct Savepoint {
  std::uint8_t version = 0;
  SavepointId id = 0;
  TransactionId transaction_id = 0;
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;   // version 2 only
  std::optional<TreeRoot> freed_root;    // version 2 only
  std::vector<std::vector<std::uint8_t>> region_states;  // version 2 only
  std::shared_ptr<TxnTracker> tracker;
  bool ephemeral = false;

  Savepoint() = default;
  Savepoint(Savepoint&&) = default;
  Savepoint& operator=(Savepoint&&) = default;
  ~Savepoint();
};

// Stored form (value of a persistent_savepoints row), little-endian. A root is
// a present flag (0 or 1) and 32 bytes (TreeRoot form) read only when it is 1.
//   0    1    version: 2 or 3
//   1    8    savepoint id
//   9    8    transaction id captured
//   17   33   user root
//   -- version 3 ends here: exactly 50 bytes
//   50   33   system root
//   83   33   freed root
//   116  4    n: number of region allocator states
//   120  4    L: length of each state
//   124  n*L  the states
//   -- version 2 ends here: exactly 124 + n*L bytes
// A row that breaks this form is a corruption error.
StorageResult<Savepoint> decode_serialized_savepoint(std::span<const std::uint8_t> bytes,
                                                     std::shared_ptr<TxnTracker> tracker);

}  // namespace zelk
