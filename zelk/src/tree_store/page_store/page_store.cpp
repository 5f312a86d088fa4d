#include "zelk/src/tree_store/page_store/page_store.h"

namespace zelk {

namespace {
[[noreturn]] void not_built() { panic("page store: not yet built"); }
}  // namespace

PageStore::PageStore(Settings) { not_built(); }
PageStore::~PageStore() = default;
StorageResult<PageRef> PageStore::read_page(PageId, ReadHint) { not_built(); }
StorageResult<PageMutRef> PageStore::page_mut(PageId) { not_built(); }
StorageResult<PageMutRef> PageStore::allocate(std::size_t, bool) { not_built(); }
void PageStore::free_page(PageId, PageTrackerState&) { not_built(); }
bool PageStore::free_if_uncommitted(PageId, PageTrackerState&) { not_built(); }
void PageStore::release_page(PageId, PageTrackerState&) { not_built(); }
void PageStore::rollback_uncommitted_pages() { not_built(); }
bool PageStore::is_uncommitted(PageId) { not_built(); }
std::vector<PageId> PageStore::allocated_since_commit() { not_built(); }
StorageResult<void> PageStore::mark_page_allocated(PageId) { not_built(); }
LayoutInfo PageStore::layout_info() { not_built(); }
std::uint32_t PageStore::num_regions() { not_built(); }
DatabaseHeader PageStore::header_copy() { not_built(); }
std::optional<TreeRoot> PageStore::user_root() { not_built(); }
std::optional<TreeRoot> PageStore::system_root() { not_built(); }
std::optional<TreeRoot> PageStore::freed_root() { not_built(); }
StorageResult<TransactionId> PageStore::last_committed_txn_id() { not_built(); }
bool PageStore::used_two_phase_commit() { not_built(); }
StorageResult<void> PageStore::commit(std::optional<TreeRoot>, std::optional<TreeRoot>, std::optional<TreeRoot>,
                                      TransactionId, bool, bool) { not_built(); }
StorageResult<void> PageStore::non_durable_commit(std::optional<TreeRoot>, std::optional<TreeRoot>,
                                                  std::optional<TreeRoot>, TransactionId) { not_built(); }
StorageResult<void> PageStore::write_header(const DatabaseHeader&) { not_built(); }
StorageResult<void> PageStore::set_recovery_required() { not_built(); }
StorageResult<void> PageStore::clear_recovery() { not_built(); }
void PageStore::install_allocators(Allocators) { not_built(); }
StorageResult<void> PageStore::ensure_region_tracker_page() { not_built(); }

}  // namespace zelk
