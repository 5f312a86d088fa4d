#pragma once

// The inside of a write transaction: the user and system catalogs with their
// staged roots, the lists of pages it freed, the legacy freed tree, and the
// durability of its commit.

#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "zelk/src/error.h"
#include "zelk/src/savepoint.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/table_tree.h"
#include "zelk/src/txn_tracker.h"
#include "zelk/src/zelk.h"

namespace zelk {

class DataTableWriter;

// Invariant: used by one thread at a time. The transaction is live (in the
// tracker) until its guard's last reference goes, which table handles and
// ranges made from it share. It ends exactly once: committed, aborted, or
// aborted by its destruction.
class WriteTxnState {
 public:
  WriteTxnState(std::shared_ptr<PageStore> store, std::shared_ptr<TxnTracker> tracker, TransactionId id);
  ~WriteTxnState();
  WriteTxnState(const WriteTxnState&) = delete;
  WriteTxnState& operator=(const WriteTxnState&) = delete;

  TransactionId id() const { return id_; }
  const std::shared_ptr<PageStore>& store() const { return store_; }
  const SharedTxnGuard& guard() const { return guard_; }

  void set_durability(CommitDurability durability);
  void defer_sync() { defer_sync_ = true; }
  // The clean close's last commit: two-phase, and it records the allocator state.
  void set_quick_repair() { quick_repair_ = true; }

  std::expected<std::unique_ptr<DataTableWriter>, TableError> open_data_table(std::source_location where);
  // Stages the table's root; the table is no longer open.
  void close_data_table(DataTableWriter& table);
  // Remembers the first failed table operation; the transaction can then
  // only be aborted. Refusals (ValueTooLarge, NotUtf8) are not failures.
  void note_failure(const StorageFailure& failure);
  const std::shared_ptr<TxnFailedFlag>& failed_flag() const { return failed_; }

  StorageResult<void> commit();
  StorageResult<void> abort();

  // What the open path reads in its own write transaction.
  StorageResult<std::optional<SavepointId>> read_next_savepoint_id();
  StorageResult<std::vector<Savepoint>> read_persistent_savepoints();
  StorageResult<void> assert_page_tables_empty();
  void mark_completed() { completed_ = true; }

 private:
  StorageResult<void> commit_steps();
  bool reuses_pages_at_once() const;
  void hold_freed_pages(std::vector<PageId>& freed);
  StorageResult<void> record_user_pages(std::vector<PageId> freed, std::vector<PageId> allocated);
  StorageResult<void> record_allocated_pages(std::vector<PageId> allocated);
  StorageResult<void> non_durable_commit(std::optional<TreeRoot> user_root);
  StorageResult<void> durable_commit(std::optional<TreeRoot> user_root, bool eventual);
  StorageResult<void> reclaim(TransactionId bound);
  StorageResult<void> delete_allocator_state_table();
  StorageResult<void> record_allocator_state();
  // Next pagination numbers of the rows this commit writes; the allocator
  // state loop keeps them across its passes.
  struct Pagination {
    std::uint64_t legacy = 0;
    std::uint64_t system = 0;
  };
  StorageResult<void> record_freed_pages(bool record, Pagination& pagination);
  StorageResult<void> record_system_pages_unreachable(std::uint64_t& pagination);
  StorageResult<bool> save_allocator_state(TreeWriter& table, std::uint32_t num_regions);
  StorageResult<std::optional<TreeRoot>> finalize(TreeWriter& tree);
  void detach_open_table();
  void rollback();

  std::shared_ptr<PageStore> store_;
  std::shared_ptr<TxnTracker> tracker_;
  TransactionId id_;
  SharedTxnGuard guard_;
  std::shared_ptr<TxnFailedFlag> failed_;

  std::shared_ptr<FreedPageList> freed_pages_;      // user pages made unreachable
  std::shared_ptr<PageTracker> allocated_pages_;    // user pages allocated
  TableTree user_catalog_;
  DataTableWriter* open_table_ = nullptr;
  std::optional<SourceLocation> open_table_site_;

  std::shared_ptr<FreedPageList> system_freed_pages_;
  TableTree system_catalog_;

  std::shared_ptr<FreedPageList> legacy_freed_pages_;
  std::shared_ptr<FreedPageList> post_commit_frees_;
  TreeWriter freed_tree_;

  // Durable, DurableRelaxed or NonDurable; DurableTwoPhase is Durable with
  // two_phase_ set.
  CommitDurability durability_ = CommitDurability::Durable;
  bool two_phase_ = false;
  bool defer_sync_ = false;
  bool quick_repair_ = false;
  bool completed_ = false;
};

}  // namespace zelk
