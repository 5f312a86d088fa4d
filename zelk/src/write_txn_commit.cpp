#include <algorithm>

#include "zelk/src/allocator_state.h"
#include "zelk/src/data_table.h"
#include "zelk/src/page_bookkeeping.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/write_txn.h"

namespace zelk {

namespace {

constexpr int kAllocatorStatePasses = 8;

std::vector<PageId> take_pages(FreedPageList& list) {
  std::lock_guard lock(list.mutex);
  return std::exchange(list.pages, {});
}

std::vector<PageId> close_tracker(PageTracker& tracker) {
  auto locked = tracker.lock();
  std::vector<PageId> pages;
  if (std::holds_alternative<PageTrackerState::Closed>(locked.state.value)) panic("Page tracker is closed");
  if (auto* track = std::get_if<PageTrackerState::Track>(&locked.state.value)) {
    pages.assign(track->pages.begin(), track->pages.end());
  }
  locked.state = PageTrackerState{PageTrackerState::Closed{}};
  return pages;
}

// A page freed twice by one transaction was reached through two parents (a
// damaged branch); recorded twice, it would later be freed twice.
StorageResult<void> check_freed_once(const std::vector<PageId>& freed) {
  std::vector<std::uint64_t> packed;
  packed.reserve(freed.size());
  for (const PageId page : freed) packed.push_back(page.to_packed());
  std::sort(packed.begin(), packed.end());
  const auto twice = std::adjacent_find(packed.begin(), packed.end());
  if (twice == packed.end()) return {};
  return std::unexpected(
      StorageFailure::corrupted("page " + PageId::from_packed(*twice).text() + " freed twice in one transaction"));
}

}  // namespace

StorageResult<void> WriteTxnState::commit() {
  detach_open_table();
  if (failed_->is_set()) {
    StorageFailure failure =
        failed_->failure().value_or(StorageFailure::corrupted("A tree operation of this transaction failed"));
    if (!store_->needs_recovery()) (void)abort();
    return std::unexpected(std::move(failure));
  }
  completed_ = true;
  if (quick_repair_) two_phase_ = true;
  auto result = commit_steps();
  // Nothing of a failed commit is rolled back: its reclaimed pages may already
  // be free again. The store refuses further writes and the next open repairs.
  if (!result) store_->set_needs_recovery(true);
  return result;
}

StorageResult<void> WriteTxnState::commit_steps() {
  // Pages held by earlier commits that no snapshot reaches any more can
  // serve this commit's own copies.
  store_->release_unreachable(tracker_->oldest_snapshot_read(id_));
  auto flushed = user_catalog_.flush_pending_table_updates();
  auto user_root = flushed ? finalize(user_catalog_.tree()) : std::unexpected(flushed.error());
  std::vector<PageId> allocated = close_tracker(*allocated_pages_);
  if (!user_root) return std::unexpected(std::move(user_root).error());
  RETURN_IF_ERROR(record_user_pages(take_pages(*freed_pages_), std::move(allocated)));
  if (durability_ == CommitDurability::NonDurable) {
    RETURN_IF_ERROR(non_durable_commit(*user_root));
  } else {
    RETURN_IF_ERROR(durable_commit(*user_root, durability_ == CommitDurability::DurableRelaxed));
  }
  ZELK_ASSERT_MSG(take_pages(*legacy_freed_pages_).empty(), "self.legacy_freed_pages.lock().unwrap().is_empty()");
  ZELK_ASSERT_MSG(take_pages(*system_freed_pages_).empty(),
                  "self.system_tables.lock().unwrap().system_freed_pages().lock().unwrap().is_empty()");
  ZELK_ASSERT_MSG(take_pages(*freed_pages_).empty(),
                  "self.tables.lock().unwrap().freed_pages.lock().unwrap().is_empty()");
  ZELK_ASSERT_MSG(take_pages(*post_commit_frees_).empty(), "self.post_commit_frees.lock().unwrap().is_empty()");
  return {};
}

StorageResult<std::optional<TreeRoot>> WriteTxnState::finalize(TreeWriter& tree) {
  RETURN_IF_ERROR(tree.finalize_root());
  return tree.root();
}

bool WriteTxnState::reuses_pages_at_once() const { return !quick_repair_ && !tracker_->has_savepoints(); }

// The pages a commit frees are held by the page store, in memory, until no
// snapshot or durable state reaches them, and nothing is recorded in freed
// rows. A commit that saves the allocator state, or one under a savepoint,
// records them all (with those still held) in rows, as the saved state and
// the savepoint count them as allocated.
void WriteTxnState::hold_freed_pages(std::vector<PageId>& freed) {
  if (reuses_pages_at_once()) {
    store_->hold_until_unreachable(id_, store_->take_not_durable(freed));
    store_->hold_until_durable(std::exchange(freed, {}));
  } else {
    std::vector<PageId> held = store_->take_held_pages();
    freed.insert(freed.end(), held.begin(), held.end());
  }
}

StorageResult<void> WriteTxnState::record_user_pages(std::vector<PageId> freed, std::vector<PageId> allocated) {
  RETURN_IF_ERROR(check_freed_once(freed));
  hold_freed_pages(freed);
  if (store_->format_version() == FILE_FORMAT_VERSION3 && !freed.empty()) {
    ASSIGN_OR_RETURN(TreeWriter unreachable, open_or_create_page_list_table(system_catalog_, kDataPagesUnreachable));
    FreedPageList source;
    source.pages = std::move(freed);
    std::uint64_t pagination = 0;
    RETURN_IF_ERROR(write_page_list_rows(unreachable, id_, source, kDataPageListRow, pagination));
    close_system_table(system_catalog_, kDataPagesUnreachable, unreachable);
  } else if (store_->format_version() != FILE_FORMAT_VERSION3) {
    std::lock_guard lock(legacy_freed_pages_->mutex);
    legacy_freed_pages_->pages.insert(legacy_freed_pages_->pages.end(), freed.begin(), freed.end());
  }
  return record_allocated_pages(std::move(allocated));
}

// Allocated-page rows matter only while a savepoint older than them exists:
// without one, rows left from an earlier savepoint go, and none are written
// (they would go at once), so the system catalog stays as it was.
StorageResult<void> WriteTxnState::record_allocated_pages(std::vector<PageId> allocated) {
  if (!tracker_->has_savepoints()) {
    auto found = system_catalog_.lookup_current(kDataPagesAllocated);
    if (!found) return std::unexpected(found.error().into_storage("Internal error. System table is corrupted: "));
    if (!*found || !(*found)->root) return {};
  }
  ASSIGN_OR_RETURN(TreeWriter table, open_or_create_page_list_table(system_catalog_, kDataPagesAllocated));
  FreedPageList source;
  source.pages = std::move(allocated);
  std::uint64_t pagination = 0;
  if (tracker_->has_savepoints()) RETURN_IF_ERROR(write_page_list_rows(table, id_, source, kDataPageListRow, pagination));
  RETURN_IF_ERROR(drain_page_list_rows(table, tracker_->oldest_savepoint_txn(), [](PageId) {}));
  close_system_table(system_catalog_, kDataPagesAllocated, table);
  return {};
}

StorageResult<void> WriteTxnState::non_durable_commit(std::optional<TreeRoot> user_root) {
  RETURN_IF_ERROR(system_catalog_.flush_pending_table_updates());
  Pagination pagination;
  RETURN_IF_ERROR(record_freed_pages(true, pagination));
  RETURN_IF_ERROR(system_catalog_.flush_pending_table_updates());
  ASSIGN_OR_RETURN(auto system_root, finalize(system_catalog_.tree()));
  ASSIGN_OR_RETURN(auto freed_root, finalize(freed_tree_));
  RETURN_IF_ERROR(store_->non_durable_commit(user_root, system_root, freed_root, id_));
  tracker_->publish_snapshot(id_, user_root);
  tracker_->register_non_durable_commit(id_);
  store_->release_unreachable(tracker_->oldest_snapshot_read(id_ + 1));
  return {};
}

StorageResult<void> WriteTxnState::durable_commit(std::optional<TreeRoot> user_root, bool eventual) {
  RETURN_IF_ERROR(reclaim(tracker_->oldest_live_read(id_)));
  RETURN_IF_ERROR(system_catalog_.flush_pending_table_updates());
  RETURN_IF_ERROR(delete_allocator_state_table());
  if (quick_repair_) {
    RETURN_IF_ERROR(record_allocator_state());
  } else {
    Pagination pagination;
    RETURN_IF_ERROR(record_freed_pages(tracker_->has_savepoints(), pagination));
  }
  ZELK_ASSERT_MSG(!system_catalog_.has_pending(), "self.pending_table_updates.is_empty()");
  ASSIGN_OR_RETURN(auto system_root, finalize(system_catalog_.tree()));
  ASSIGN_OR_RETURN(auto freed_root, finalize(freed_tree_));
  RETURN_IF_ERROR(store_->commit(user_root, system_root, freed_root, id_, eventual, two_phase_, defer_sync_));
  tracker_->publish_snapshot(id_, user_root);
  tracker_->clear_pending_non_durable_commits();
  store_->release_unreachable(tracker_->oldest_snapshot_read(id_ + 1));
  auto ignore = PageTrackerState::ignore();
  for (PageId page : take_pages(*post_commit_frees_)) store_->free_page(page, ignore);
  return {};
}

// Frees the pages of every row below `bound`: no live snapshot reaches them.
StorageResult<void> WriteTxnState::reclaim(TransactionId bound) {
  auto free_now = [this](PageId page) {
    auto ignore = PageTrackerState::ignore();
    store_->free_page(page, ignore);
  };
  if (freed_tree_.root()) RETURN_IF_ERROR(drain_page_list_rows(freed_tree_, bound, free_now));
  for (const std::string* name : {&kDataPagesUnreachable, &kSystemPagesUnreachable}) {
    ASSIGN_OR_RETURN(TreeWriter table, open_or_create_page_list_table(system_catalog_, *name));
    RETURN_IF_ERROR(drain_page_list_rows(table, bound, free_now));
    close_system_table(system_catalog_, *name, table);
  }
  return {};
}

// The allocator state saved by a clean close is stale after any later commit.
StorageResult<void> WriteTxnState::delete_allocator_state_table() {
  auto found = system_catalog_.lookup_current(kAllocatorStateTable);
  if (!found) return std::unexpected(found.error().into_storage("Unexpected TableError: "));
  if (!*found) return {};
  if ((*found)->root) {
    std::vector<PageId> pages;
    RETURN_IF_ERROR(visit_tree_pages(*store_, (*found)->root->root,
                              [&](std::span<const PageId> path) { pages.push_back(path.back()); }));
    std::lock_guard lock(system_freed_pages_->mutex);
    system_freed_pages_->pages.insert(system_freed_pages_->pages.end(), pages.begin(), pages.end());
  }
  system_catalog_.unstage(kAllocatorStateTable);
  RETURN_IF_ERROR(system_catalog_.remove(kAllocatorStateTable));
  return {};
}

StorageResult<void> WriteTxnState::record_freed_pages(bool record, Pagination& pagination) {
  {
    std::lock_guard lock(system_freed_pages_->mutex);
    hold_freed_pages(system_freed_pages_->pages);
  }
  if (store_->format_version() == FILE_FORMAT_VERSION3) {
    bool none;
    {
      std::lock_guard lock(system_freed_pages_->mutex);
      none = system_freed_pages_->pages.empty();
    }
    if (record && !none) {
      RETURN_IF_ERROR(record_system_pages_unreachable(pagination.system));
    } else {
      move_pages(*system_freed_pages_, *post_commit_frees_);
    }
  } else {
    move_pages(*system_freed_pages_, *legacy_freed_pages_);
  }
  auto refill = [&] {
    if (record) move_pages(*post_commit_frees_, *legacy_freed_pages_);
  };
  refill();
  return write_page_list_rows(freed_tree_, id_, *legacy_freed_pages_, kLegacyFreedRow, pagination.legacy, refill);
}

// Writes the system tables' freed pages into system_pages_unreachable and
// rewrites its catalog entry in place, so that recording them frees nothing
// more.
StorageResult<void> WriteTxnState::record_system_pages_unreachable(std::uint64_t& pagination) {
  ZELK_ASSERT_MSG(!system_catalog_.has_pending(), "self.pending_table_updates.is_empty()");
  auto corrupted = [](const TableError& e) { return e.into_storage("Internal error. System table is corrupted: "); };
  auto existing = system_catalog_.lookup(kSystemPagesUnreachable);
  if (!existing) return std::unexpected(corrupted(existing.error()));
  RETURN_IF_ERROR(system_catalog_.put(kSystemPagesUnreachable,
                               StoredTableDefinition::empty(page_list_key_type(), page_list_value_type())));
  StoredTableDefinition definition = StoredTableDefinition::empty(page_list_key_type(), page_list_value_type());
  if (*existing) {
    definition = **existing;
    RETURN_IF_ERROR(system_catalog_.put(kSystemPagesUnreachable, definition));
  }
  TreeWriter table(definition.root, kPageListTableTypes, system_catalog_.context());
  RETURN_IF_ERROR(write_page_list_rows(table, id_, *system_freed_pages_, kSystemPageListRow, pagination));
  RETURN_IF_ERROR(table.finalize_root());
  definition.root = table.root();
  definition.table_length = table.len();
  return system_catalog_.overwrite_in_place(kSystemPagesUnreachable, definition);
}

// Records the allocator state in a fresh allocator_state table. Reserving
// the rows allocates pages and may grow the file, which changes the state
// being saved; a pass whose region count changed starts again. After
// kAllocatorStatePasses the state is not saved: the commit fails, and the
// next open repairs.
StorageResult<void> WriteTxnState::record_allocator_state() {
  ZELK_ASSERT_MSG(!system_catalog_.has_pending(), "self.pending_table_updates.is_empty()");
  RETURN_IF_ERROR(system_catalog_.put(kAllocatorStateTable, allocator_state_definition(std::nullopt, 0)));
  TreeWriter table(std::nullopt, kAllocatorStateTypes, system_catalog_.context());
  Pagination pagination;
  for (int pass = 0; pass < kAllocatorStatePasses; ++pass) {
    ASSIGN_OR_RETURN(std::uint32_t regions, store_->reserve_allocator_state(table, id_));
    RETURN_IF_ERROR(record_freed_pages(true, pagination));
    if (regions == store_->num_regions()) {
      ASSIGN_OR_RETURN(bool saved, save_allocator_state(table, regions));
      if (saved) {
        RETURN_IF_ERROR(table.finalize_root());
        return system_catalog_.overwrite_in_place(kAllocatorStateTable,
                                                  allocator_state_definition(table.root(), table.len()));
      }
    }
    while (table.root()) {
      ASSIGN_OR_RETURN(TreeReader reader, table.tree_reader());
      ASSIGN_OR_RETURN(auto last, reader.last_entry());
      ZELK_ASSERT_MSG(last.has_value(), "a table with a root has a last entry");
      const auto key = last->key.value();
      const std::vector<std::uint8_t> copy(key.begin(), key.end());
      last.reset();
      RETURN_IF_ERROR(table.remove(copy));
    }
  }
  return std::unexpected(StorageFailure::corrupted("The allocator state did not settle; it was not saved"));
}

// The format-2 region-tracker page is not part of the saved state: the open
// that loads the state takes the page back itself.
StorageResult<bool> WriteTxnState::save_allocator_state(TreeWriter& table, std::uint32_t num_regions) {
  if (store_->format_version() != FILE_FORMAT_VERSION2) return store_->try_save_allocator_state(table, num_regions);
  const PageId tracker_page = store_->layout_info().region_tracker;
  auto ignore = PageTrackerState::ignore();
  store_->free_page(tracker_page, ignore);
  auto saved = store_->try_save_allocator_state(table, num_regions);
  RETURN_IF_ERROR(store_->mark_page_allocated(tracker_page));
  return saved;
}

}  // namespace zelk
