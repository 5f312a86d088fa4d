/*
 * Brings a file's page allocators back in line with its trees after an unclean close. It first
 * tries the allocator state saved with the last commit. Failing that, repair checks the latest
 * commit slot against its checksums, moves to the other slot where that is allowed, and marks
 * allocated what the roots reach. Recovery is cleared only once a complete set of allocators is in
 * place. The store is passed by reference because changing slots replaces it.
 */
#include "zelk/src/repair.h"

#include "zelk/src/allocator_state.h"
#include "zelk/src/page_bookkeeping.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/table_tree.h"

namespace zelk {

namespace {

// An empty callback is skipped. The abort flag is read after the callback returns, so a caller
// stops the repair by setting it on the struct it is handed.
std::expected<void, DatabaseOpenFailure> report(const RepairCallback& callback, double progress) {
  RepairProgress p{progress, false};
  if (callback) callback(p);
  if (p.abort_requested) return std::unexpected(DatabaseOpenFailure(DatabaseOpenFailure::RepairAborted{}));
  return {};
}

StorageResult<void> mark_all(PageStore& store, const std::vector<PageId>& pages) {
  for (PageId page : pages) RETURN_IF_ERROR(store.mark_page_allocated(page));
  return {};
}

// Marks every page listed in the rows of a page-list tree.
StorageResult<void> mark_listed_pages(const std::shared_ptr<PageStore>& store, const std::optional<TreeRoot>& root) {
  ASSIGN_OR_RETURN(RangeIter rows, open_full_range_iter(store, kPageListTableTypes, root, ReadHint::MaybeUncommitted));
  while (true) {
    ASSIGN_OR_RETURN(auto row, rows.next());
    if (!row) return {};
    ASSIGN_OR_RETURN(PageList list, PageList::from_bytes(row->value.value()));
    RETURN_IF_ERROR(mark_all(*store, list.pages));
  }
}

// The freed tree hangs off the commit slot and not off a catalog, so its own pages are marked here
// along with the pages its rows list. The visitor keeps only the last entry of each path, which is
// the page being visited.
StorageResult<void> mark_freed_tree(const std::shared_ptr<PageStore>& store, const TreeRoot& root) {
  std::vector<PageId> pages;
  RETURN_IF_ERROR(visit_tree_pages(*store, root.root, [&](std::span<const PageId> path) { pages.push_back(path.back()); }));
  RETURN_IF_ERROR(mark_all(*store, pages));
  return mark_listed_pages(store, root);
}

StorageResult<void> mark_page_list_table(const std::shared_ptr<PageStore>& store, const TreeReader& system_catalog,
                                         const std::string& name) {
  auto definition = lookup_table_definition(system_catalog, name);
  std::expected<void, TableError> checked;
  if (definition && *definition) checked = check_table_types(**definition, name, page_list_key_type(), page_list_value_type());
  if (!definition || !checked) {
    const TableError& error = !definition ? definition.error() : checked.error();
    // A storage failure passes through unchanged. Other table errors, such as a type mismatch, are
    // reported as corruption that names the table.
    if (const auto* failure = std::get_if<StorageFailure>(&error.value)) return std::unexpected(*failure);
    return std::unexpected(StorageFailure::corrupted("Unable to open " + name));
  }
  // A table that does not exist lists no pages.
  if (!*definition) return {};
  return mark_listed_pages(store, (*definition)->root);
}

// Marks every page the latest slot reaches, and every page its bookkeeping
// still lists as awaiting release, allocated in fresh allocators.
std::expected<void, DatabaseOpenFailure> rebuild_allocators(const std::shared_ptr<PageStore>& store,
                                                            const RepairCallback& progress) {
  // Marking starts from new allocators, so a page that none of the steps below reaches ends up
  // free and can be overwritten by a later commit.
  RETURN_IF_ERROR(store->install_allocators(Allocators::make(store->header_copy().layout())));
  if (auto user = store->user_root()) RETURN_IF_ERROR(visit_catalog_trees(store, *user));
  if (auto freed = store->freed_root()) RETURN_IF_ERROR(mark_freed_tree(store, *freed));
  RETURN_IF_ERROR(report(progress, 0.9));
  if (auto system = store->system_root()) {
    RETURN_IF_ERROR(visit_catalog_trees(store, *system));
    ASSIGN_OR_RETURN(TreeReader catalog, TreeReader::make(system, ReadHint::MaybeUncommitted, store, kCatalogTypes));
    // The catalog walk does not follow page numbers stored inside rows, so these two tables are
    // also read row by row.
    RETURN_IF_ERROR(mark_page_list_table(store, catalog, kDataPagesUnreachable));
    RETURN_IF_ERROR(mark_page_list_table(store, catalog, kSystemPagesUnreachable));
  }
  return {};
}

}  // namespace

StorageResult<bool> verify_latest_roots(const std::shared_ptr<PageStore>& store) {
  for (const auto& catalog : {store->user_root(), store->system_root()}) {
    ASSIGN_OR_RETURN(bool intact, verify_catalog_checksums(store, catalog));
    if (!intact) return false;
  }
  // The loop above covers only trees found through a catalog, which the freed tree is not.
  if (auto freed = store->freed_root()) {
    return verify_tree_checksums(*store, kPageListTableTypes, freed->root, freed->checksum);
  }
  return true;
}

std::expected<RepairedRoots, DatabaseOpenFailure> repair(std::shared_ptr<PageStore>& store, const StoreFactory& rebuild,
                                                         const RepairCallback& progress) {
  ASSIGN_OR_RETURN(bool intact, verify_latest_roots(store));
  if (!intact) {
    DatabaseHeader header = store->header_copy();
    // Falling back is allowed only after a one-phase commit; damage after a two-phase one is
    // reported as corruption.
    if (header.two_phase_commit) {
      return std::unexpected(StorageFailure::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    RETURN_IF_ERROR(report(progress, 0.3));
    // Switches between the two slots: 0 becomes 1 and 1 becomes 0. Only the copied header changes
    // here.
    header.primary_slot = static_cast<std::uint8_t>(1 - header.primary_slot);
    // The caller's reference to the old store is dropped before a new one is built over the same
    // file, which is why the header was copied first.
    store.reset();
    store = rebuild(header);
    ASSIGN_OR_RETURN(intact, verify_latest_roots(store));
    if (!intact) return std::unexpected(StorageFailure::corrupted("Failed to repair database. All roots are corrupted"));
  }
  RETURN_IF_ERROR(report(progress, 0.6));
  RETURN_IF_ERROR(rebuild_allocators(store, progress));
  // This comes after the marking, so an abort at 0.6 or 0.9, or a failed walk, returns before
  // recovery is cleared.
  RETURN_IF_ERROR(store->clear_recovery());
  store->file().clear_read_cache();
  return RepairedRoots{store->user_root(), store->system_root(), store->freed_root()};
}

std::expected<void, DatabaseOpenFailure> bring_allocation_state_up_to_date(std::shared_ptr<PageStore>& store,
                                                                           const StoreFactory& rebuild) {
  ASSIGN_OR_RETURN(auto saved, load_saved_allocator_state(store));
  // If installing the saved state fails, control falls through to repair, just as if none had been
  // saved.
  if (saved && store->install_allocators(std::move(*saved))) {
    if (store->format_version() == FILE_FORMAT_VERSION2) {
      // The saved state holds the tracker page allocated, as the state of an
      // open file does; hand it back, as the close does, before clear_recovery
      // places the tracker, or the old page leaks.
      PageTrackerState ignore = PageTrackerState::ignore();
      store->free_page(store->layout_info().region_tracker, ignore);
    }
    RETURN_IF_ERROR(store->clear_recovery());
    return {};
  }
  // The callback does nothing, so this repair cannot be aborted.
  ASSIGN_OR_RETURN(RepairedRoots roots, repair(store, rebuild, [](RepairProgress&) {}));
  // This commit may give pages at the end of the file back, so the file must
  // not claim to be closed (with region headers of the old layout) meanwhile.
  RETURN_IF_ERROR(store->set_recovery_required());
  // The repaired roots are committed under the next id: after transaction 41 this one is 42.
  ASSIGN_OR_RETURN(TransactionId last, store->last_committed_txn_id());
  RETURN_IF_ERROR(store->commit(roots.user_root, roots.system_root, roots.freed_root, last + 1, false, true));
  return {};
}

}  // namespace zelk
