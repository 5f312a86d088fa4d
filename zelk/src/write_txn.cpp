/*
 * Carries a write transaction from construction to its end, apart from the commit itself. The
 * constructor sets up a user catalog, a system catalog and a freed tree over one page store; they
 * share a failed flag and a guard but collect freed pages in separate lists. Closing a table only
 * stages its root in the user catalog, which commit() flushes and rollback() drops. A transaction
 * not yet marked completed is ended by the destructor.
 */
#include "zelk/src/write_txn.h"

#include "zelk/src/data_table.h"
#include "zelk/src/page_bookkeeping.h"
#include "zelk/src/tree_store/page_store/header.h"

namespace zelk {

namespace {

TreeWriteContext context_of(const std::shared_ptr<PageStore>& store, std::shared_ptr<FreedPageList> freed,
                            std::shared_ptr<PageTracker> tracker, const std::shared_ptr<TxnFailedFlag>& failed,
                            const SharedTxnGuard& guard) {
  return TreeWriteContext{store, std::move(freed), std::move(tracker), failed, guard};
}

std::shared_ptr<PageTracker> user_tracker(const PageStore& store) {
  return PageTracker::make(store.format_version() == FILE_FORMAT_VERSION3 ? PageTrackerState::track()
                                                                          : PageTrackerState::ignore());
}

}  // namespace

// The initialisers run in the order of the fields in the class: store_ and tracker_ take over the
// parameters first, and the page lists, the flag and the guard must exist before the contexts copy
// them. Moving a field can hand a tree an empty pointer.
WriteTxnState::WriteTxnState(std::shared_ptr<PageStore> store, std::shared_ptr<TxnTracker> tracker, TransactionId id)
    : store_(std::move(store)),
      tracker_(std::move(tracker)),
      id_(id),
      guard_(std::make_shared<LiveTxnGuard>(id, tracker_, true)),
      failed_(std::make_shared<TxnFailedFlag>()),
      freed_pages_(FreedPageList::make()),
      allocated_pages_(user_tracker(*store_)),
      user_catalog_(store_->user_root(), context_of(store_, freed_pages_, allocated_pages_, failed_, guard_)),
      system_freed_pages_(FreedPageList::make()),
      system_catalog_(store_->system_root(),
                      context_of(store_, system_freed_pages_, PageTracker::make(), failed_, guard_)),
      legacy_freed_pages_(FreedPageList::make()),
      post_commit_frees_(FreedPageList::make()),
      freed_tree_(store_->freed_root(), kPageListTableTypes,
                  context_of(store_, post_commit_frees_, PageTracker::make(), failed_, guard_)) {}

WriteTxnState::~WriteTxnState() {
  detach_open_table();
  if (completed_) return;
  if (!store_->needs_recovery()) {
    (void)abort();
  } else {
    // abort() asserts that the store needs no recovery, so here only the staged roots are dropped
    // and no pages are rolled back.
    user_catalog_.clear_root_updates_and_close();
  }
}

void WriteTxnState::set_durability(CommitDurability durability) {
  if (durability == CommitDurability::DurableTwoPhase) {
    two_phase_ = true;
    durability_ = CommitDurability::Durable;
  } else {
    durability_ = durability;
  }
}

void WriteTxnState::note_failure(const StorageFailure& failure) {
  if (!failure.is_refusal()) failed_->set(failure);
}

std::expected<std::unique_ptr<DataTableWriter>, TableError> WriteTxnState::open_data_table(std::source_location where) {
  if (open_table_) return std::unexpected(TableError(TableError::AlreadyOpen{kDataTable, *open_table_site_}));
  ASSIGN_OR_RETURN(auto definition, user_catalog_.lookup_current(kDataTable));
  std::optional<TreeRoot> root;
  if (definition) {
    RETURN_IF_ERROR(check_table_types(*definition, kDataTable, data_key_type(), data_value_type()));
    root = definition->root;
  } else {
    auto created = user_catalog_.put(kDataTable, StoredTableDefinition::empty(data_key_type(), data_value_type()));
    // The put changes the catalog tree, so its failure is noted and rules out a commit; the lookup
    // and type check above only read.
    if (!created) {
      note_failure(created.error());
      return std::unexpected(TableError(std::move(created).error()));
    }
  }
  // Without a savepoint record_allocated_pages() writes no rows, so the list is given up here.
  // Only a tracking state is replaced; a closed one stays closed.
  if (!tracker_->has_savepoints()) {
    auto locked = allocated_pages_->lock();
    if (std::holds_alternative<PageTrackerState::Track>(locked.state.value)) locked.state = PageTrackerState::ignore();
  }
  auto table = std::make_unique<DataTableWriter>(*this, TreeWriter(root, kTextTableTypes, user_catalog_.context()),
                                                 guard_);
  // The caller owns the table. This borrowed pointer has to be cleared through close_data_table()
  // before the table is destroyed.
  open_table_ = table.get();
  open_table_site_ = SourceLocation{where.file_name(), where.line(), where.column()};
  return table;
}

void WriteTxnState::close_data_table(DataTableWriter& table) {
  ZELK_ASSERT_MSG(open_table_ == &table, "the closed table is the open one");
  user_catalog_.stage(kDataTable, table.tree().root());
  open_table_ = nullptr;
  open_table_site_.reset();
}

// Called first by commit(), abort() and the destructor, so a table left open still has its current
// root staged. The pointer is copied because close_data_table() clears the field before detach()
// is called.
void WriteTxnState::detach_open_table() {
  if (!open_table_) return;
  DataTableWriter* table = open_table_;
  close_data_table(*table);
  table->detach();
}

// Staged roots can point at uncommitted pages, so they go before those pages are taken back.
void WriteTxnState::rollback() {
  user_catalog_.clear_root_updates_and_close();
  store_->rollback_uncommitted_pages();
}

StorageResult<void> WriteTxnState::abort() {
  ZELK_ASSERT_MSG(!store_->needs_recovery(), "!self.needs_recovery.load(Ordering::Acquire)");
  detach_open_table();
  // Set before the rollback so that the destructor does not abort a second time.
  completed_ = true;
  rollback();
  return {};
}

// Gives an empty result both when the table is absent and when it has no row. The key is zero
// bytes wide, so there is at most one row, found under the empty key. Wrong types or a failed
// lookup are reported as corruption.
StorageResult<std::optional<SavepointId>> WriteTxnState::read_next_savepoint_id() {
  static const std::string name = "next_savepoint_id";
  auto found = system_catalog_.lookup_current(name);
  auto corrupted = [](const TableError& e) { return e.into_storage("Internal error. System table is corrupted: "); };
  if (!found) return std::unexpected(corrupted(found.error()));
  if (!*found) return std::optional<SavepointId>{};
  auto checked = check_table_types(**found, name, {unit_type_name(), 0}, {savepoint_id_type_name(), 8});
  if (!checked) return std::unexpected(corrupted(checked.error()));
  ASSIGN_OR_RETURN(TreeReader table, TreeReader::make((*found)->root, ReadHint::MaybeUncommitted, store_,
                                                      kNextSavepointTypes, guard_));
  ASSIGN_OR_RETURN(auto row, table.get({}));
  if (!row) return std::optional<SavepointId>{};
  ASSIGN_OR_RETURN(std::uint64_t id, u64_from_bytes(row->value()));
  return std::optional<SavepointId>(id);
}

StorageResult<std::vector<Savepoint>> WriteTxnState::read_persistent_savepoints() {
  static const std::string name = "persistent_savepoints";
  auto corrupted = [](const TableError& e) { return e.into_storage("Internal error. System table is corrupted: "); };
  auto found = system_catalog_.lookup_current(name);
  if (!found) return std::unexpected(corrupted(found.error()));
  std::vector<Savepoint> out;
  if (!*found) return out;
  auto checked = check_table_types(**found, name, {savepoint_id_type_name(), 8},
                                   {serialized_savepoint_type_name(), std::nullopt});
  if (!checked) return std::unexpected(corrupted(checked.error()));
  ASSIGN_OR_RETURN(RangeIter rows, open_full_range_iter(store_, kSavepointTableTypes, (*found)->root,
                                                       ReadHint::MaybeUncommitted, guard_));
  // An error from the iterator or the decoder ends the whole read; no partial list is returned.
  while (true) {
    ASSIGN_OR_RETURN(auto row, rows.next());
    if (!row) return out;
    ASSIGN_OR_RETURN(Savepoint savepoint, decode_serialized_savepoint(row->value.value(), tracker_));
    out.push_back(std::move(savepoint));
  }
}

// Freed pages are recorded by format: record_user_pages() writes a system table for format 3 and
// otherwise fills the legacy list, which goes to the freed tree. Rows on the wrong side of that
// split are refused as corruption.
StorageResult<void> WriteTxnState::assert_page_tables_empty() {
  auto refuse = [](const std::string& what) {
    return std::unexpected(StorageFailure::corrupted("Unexpected rows in " + what));
  };
  if (store_->format_version() == FILE_FORMAT_VERSION3) {
    ASSIGN_OR_RETURN(bool rows, has_rows(freed_tree_));
    if (rows) return refuse("the freed tree of a format-3 file");
    return {};
  }
  for (const std::string* name : {&kDataPagesAllocated, &kDataPagesUnreachable, &kSystemPagesUnreachable}) {
    ASSIGN_OR_RETURN(TreeWriter table, open_or_create_page_list_table(system_catalog_, *name));
    ASSIGN_OR_RETURN(bool rows, has_rows(table));
    if (rows) return refuse(*name + " of a format-2 file");
  }
  return {};
}

}  // namespace zelk
