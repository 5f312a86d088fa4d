#pragma once

// The handles of the table "data" (text keys, text values) behind the
// public TableWriter, TableReader and DataRange.

#include <memory>
#include <optional>
#include <string>

#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/table_definition.h"
#include "zelk/src/txn_tracker.h"
#include "zelk/src/zelk.h"

namespace zelk {

class WriteTxnState;

inline const std::string kDataTable = "data";

TableType data_key_type();
TableType data_value_type();

// A walk of a write transaction carries its failure flag: stored text that
// does not decode poisons the transaction like any other damage met.
class DataRangeState {
 public:
  DataRangeState(RangeIter iter, std::shared_ptr<TxnFailedFlag> failed)
      : iter_(std::move(iter)), failed_(std::move(failed)) {}
  StorageResult<std::optional<DataEntry>> next();
  StorageResult<std::optional<DataView>> next_view();

 private:
  RangeIter iter_;
  std::shared_ptr<TxnFailedFlag> failed_;
};

// Invariant: while open, `txn_` is the live transaction it was opened from
// and lists this handle as its open table. Closing stages the root there.
class DataTableWriter {
 public:
  DataTableWriter(WriteTxnState& txn, TreeWriter tree, SharedTxnGuard guard)
      : txn_(&txn), tree_(std::move(tree)), guard_(std::move(guard)) {}
  ~DataTableWriter();
  DataTableWriter(const DataTableWriter&) = delete;
  DataTableWriter& operator=(const DataTableWriter&) = delete;

  StorageResult<std::optional<std::string>> get(std::string_view key);
  StorageResult<bool> get_into(std::string_view key, std::string& out);
  StorageResult<void> insert(std::string_view key, std::string_view value);
  StorageResult<bool> remove(std::string_view key);
  StorageResult<bool> update(std::string_view key, DataDecide decide);
  StorageResult<DataRange> range_from(std::string_view start);
  StorageResult<DataRange> iter();
  std::uint64_t len() const { return tree().len(); }
  void close();

  const TreeWriter& tree() const;
  // The transaction ended while this handle was open.
  void detach() { txn_ = nullptr; }

 private:
  // The tree notes its own failures; stored text that does not decode is
  // damage met here.
  template <class T>
  StorageResult<T> noting_damage(StorageResult<T> result);
  TreeWriter& open_tree();

  WriteTxnState* txn_;
  std::optional<TreeWriter> tree_;
  SharedTxnGuard guard_;
};

// Invariant: `tree` (a committed snapshot's, shared by its readers) and
// `store` stay valid while `keep_alive`, the read transaction's hold, lives;
// walks hold it too.
class DataTableReader {
 public:
  DataTableReader(const TreeReader& tree, TxnKeepAlive keep_alive, std::shared_ptr<PageStore> store)
      : tree_(&tree), keep_alive_(std::move(keep_alive)), store_(std::move(store)) {}
  StorageResult<std::optional<std::string>> get(std::string_view key);
  StorageResult<bool> get_into(std::string_view key, std::string& out);
  StorageResult<DataRange> range_from(std::string_view start);
  StorageResult<DataRange> iter();
  std::uint64_t len() const { return tree_->len(); }

 private:
  StorageResult<DataRange> range(std::optional<Bytes> start);

  const TreeReader* tree_;
  TxnKeepAlive keep_alive_;
  std::shared_ptr<PageStore> store_;
};

}  // namespace zelk
