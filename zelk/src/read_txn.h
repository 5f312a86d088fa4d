#pragma once

// The inside of a read transaction: a view of the user catalog of the last
// commit when it began, and its registration in the tracker.

#include <memory>

#include "zelk/src/data_table.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/txn_tracker.h"

namespace zelk {

// Invariant: every page it reads belongs to its snapshot, which no commit
// frees while the registration lives.
class ReadTxnState {
 public:
  ReadTxnState(std::shared_ptr<PageStore> store, TreeReader catalog, SharedTxnGuard guard)
      : store_(std::move(store)), catalog_(std::move(catalog)), guard_(std::move(guard)) {}
  std::expected<std::unique_ptr<DataTableReader>, TableError> open_data_table();

 private:
  std::shared_ptr<PageStore> store_;
  TreeReader catalog_;
  SharedTxnGuard guard_;
};

}  // namespace zelk
