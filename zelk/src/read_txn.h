#pragma once

// The inside of a read transaction: its hold on the last commit when it
// began, and that snapshot's table "data".

#include <expected>
#include <memory>

#include "zelk/src/data_table.h"
#include "zelk/src/txn_tracker.h"

namespace zelk {

// Invariant: every page it reads belongs to its snapshot, which no commit
// frees while the hold lives.
class ReadTxnState {
 public:
  ReadTxnState(std::shared_ptr<SnapshotReadGuard> guard, DataTableAnswer data,
               PageStore& store)
      : guard_(std::move(guard)), data_(std::move(data)), store_(&store) {}
  std::expected<std::unique_ptr<DataTableReader>, TableError> open_data_table();
  TransactionId snapshot_id() const { return guard_->snapshot().id(); }

 private:
  std::shared_ptr<SnapshotReadGuard> guard_;
  DataTableAnswer data_;
  PageStore* store_;
};

}  // namespace zelk
