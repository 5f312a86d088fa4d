/*
 * Hands out, reads and releases the pages of one open file, keeping the header, the allocators and
 * the cached file in step. Allocation takes a block from the allocators, grows the file when none
 * fits, and returns a writable handle; release gives the block back and drops its cached bytes.
 * Pages that snapshots or the last durable commit may still need wait on hold lists. Where both
 * locks are held, the state lock comes first; code that needs it after the allocated lock lets
 * that one go beforehand.
 */
#include "zelk/src/tree_store/page_store/page_store.h"

#include <algorithm>
#include <bit>

#include "zelk/src/tree_store/page_store/region_headers.h"

namespace zelk {

// The page geometry is copied out of settings.header before header_ takes that header over.
// extent() uses these copies, so it needs no state lock.
PageStore::PageStore(Settings settings)
    : file_(std::move(settings.file)),
      page_size_(settings.header.page_size),
      region_header_pages_(settings.header.region_header_pages),
      region_max_data_pages_(settings.header.region_max_data_pages),
      file_format_version_(settings.file_format_version),
      header_(std::move(settings.header)),
      allocators_(std::move(settings.allocators)),
      needs_recovery_(settings.needs_recovery) {
  layout_len_.store(header_.layout().len());
}

PageStore::~PageStore() { (void)close(); }

PageId::Extent PageStore::extent(PageId page) const {
  return page.file_offset(page_size_, region_header_pages_, region_max_data_pages_);
}

StorageResult<PageId::Extent> PageStore::checked_extent(PageId page) const {
  // The order is tested first because a damaged id may carry one too large to shift by. Index 3 at
  // order 2 covers data pages 12 to 15, so its end, (3 + 1) << 2 = 16, must not exceed the
  // region's capacity.
  const bool in_region = page.order <= BuddyAllocator::kMaxMaxOrder &&
                         ((std::uint64_t{page.index} + 1) << page.order) <= region_max_data_pages_;
  const auto e = extent(page);
  if (!in_region || e.offset + e.length > layout_len_.load()) {
    return std::unexpected(StorageFailure::corrupted("page " + page.text() + " lies outside the database"));
  }
  return e;
}

StorageResult<PageRef> PageStore::read_page(PageId page, ReadHint hint, const PageCheck* check) {
  ASSIGN_OR_RETURN(auto e, checked_extent(page));
  ASSIGN_OR_RETURN(auto buffer, file_->read(e.offset, e.length, hint, check));
  return PageRef(std::move(buffer), page);
}

StorageResult<const PageBuffer*> PageStore::read_committed_page(PageId page, const PageCheck* check,
                                                                std::pair<std::uint32_t, std::uint32_t> will_read) {
  ASSIGN_OR_RETURN(auto e, checked_extent(page));
  return file_->read_committed(e.offset, e.length, check, will_read);
}

void PageStore::prefetch(PageId page) const {
  // A page outside the layout is passed over silently, since this is only a hint; read_page
  // reports the error for such an id.
  if (auto e = checked_extent(page)) file_->prefetch(e->offset, e->length);
}

StorageResult<PageMutRef> PageStore::page_mut(PageId page) {
  ASSIGN_OR_RETURN(auto e, checked_extent(page));
  ASSIGN_OR_RETURN(auto ref, file_->write_page(e.offset, e.length, false));
  ref.set_page_id(page);
  return ref;
}

// The two must change together: checked_extent compares against layout_len_ without the state
// lock, so a stale value would reject new pages or admit removed ones.
void PageStore::set_layout_locked(const DatabaseLayout& layout) {
  header_.set_layout(layout);
  layout_len_.store(layout.len());
}

StorageResult<void> PageStore::grow_for(std::uint8_t order) {
  const DatabaseLayout grown = header_.layout().grown_for(order);
  // The new length is made durable before any header can name the grown
  // layout: a header that reached the disk without the growth would describe
  // a file longer than the one a power loss leaves.
  auto resized = file_->grow(grown.len());
  if (resized) resized = file_->sync(false);
  if (!resized) {
    needs_recovery_.store(true);
    return resized;
  }
  // The state in memory follows only once the longer file is synced, so a failure above returns
  // with allocators and header untouched.
  allocators_.resize_to(grown);
  set_layout_locked(grown);
  return {};
}

StorageResult<PageMutRef> PageStore::allocate(std::size_t size, bool track, std::size_t written_by_caller) {
  // Rounds up to whole pages, then to a power of two: with 4096-byte pages, 9000 bytes need 3
  // pages and get 4, which is order 2. A size of 0 still gets one page.
  const std::uint64_t pages = std::bit_ceil(std::max<std::uint64_t>(1, (size + page_size_ - 1) / page_size_));
  const std::uint8_t order = static_cast<std::uint8_t>(std::countr_zero(pages));
  ZELK_ASSERT_MSG(order < RegionTracker::kOrders, "order < self.region_tracker.orders()");
  if (pages > region_max_data_pages_) {
    // Only a file with a region capacity below the engine's own reaches this.
    return std::unexpected(StorageFailure::corrupted("a page of " + std::to_string(pages) +
                                                     " pages exceeds the region capacity of " +
                                                     std::to_string(region_max_data_pages_)));
  }
  std::lock_guard state(state_lock_);
  auto page = allocators_.allocate(order);
  if (!page) {
    RETURN_IF_ERROR(grow_for(order));
    // The state lock has been held since the first try, so no other allocation can take the space
    // that the growth added.
    page = allocators_.allocate(order);
    ZELK_ASSERT_MSG(page.has_value(), "allocation succeeds after growth");
  }
  // Recorded before the page write below, so that a tracked page whose write fails is still in the
  // set and a rollback gives it back.
  if (track) {
    std::lock_guard allocated(allocated_lock_);
    allocated_since_commit_.insert(*page);
  }
  const auto e = extent(*page);
  ASSIGN_OR_RETURN(auto ref, file_->write_fresh_page(e.offset, e.length, written_by_caller));
  ref.set_page_id(*page);
  return ref;
}

void PageStore::free_page(PageId page, PageTrackerState& tracker) {
  {
    // This lock must end with the block: release_page takes the state lock, while allocate takes
    // the allocated lock with the state lock held. Nesting them the other way round here could
    // deadlock.
    std::lock_guard allocated(allocated_lock_);
    allocated_since_commit_.erase(page);
  }
  release_page(page, tracker);
}

bool PageStore::free_if_uncommitted(PageId page, PageTrackerState& tracker) {
  bool was_uncommitted;
  {
    std::lock_guard allocated(allocated_lock_);
    // The erase tests and claims the page in one step under the lock, so a second call for the
    // same page answers false and releases nothing.
    was_uncommitted = allocated_since_commit_.erase(page);
  }
  if (was_uncommitted) release_page(page, tracker);
  return was_uncommitted;
}

void PageStore::release_page(PageId page, PageTrackerState& tracker) {
  tracker.forget(page);
  std::lock_guard state(state_lock_);
  release_locked(page);
}

// A page id of a damaged file that names no allocated block leaves the state
// unchanged: freeing it would hand out a page twice.
void PageStore::release_locked(PageId page) {
  if (page.region >= allocators_.region_allocators.size()) return;
  if (!allocators_.region_allocators[page.region].is_allocated(page.index, page.order)) return;
  allocators_.free(page);
  const auto e = extent(page);
  // The block can be handed out again as soon as the state lock is dropped, so its old image and
  // buffered write must be gone by then.
  file_->invalidate_cached(e.offset, e.length);
  file_->cancel_pending_write(e.offset);
}

void PageStore::rollback_uncommitted_pages() {
  if (needs_recovery_.load()) return;
  std::lock_guard state(state_lock_);
  std::lock_guard allocated(allocated_lock_);
  // Calls release_locked directly because the state lock is already held and std::mutex cannot be
  // taken twice. It leaves the set alone, so the walk stays valid; the set is emptied afterwards.
  allocated_since_commit_.for_each([this](PageId page) { release_locked(page); });
  clear_allocated_since_commit();
}

// A fresh set rather than clear(): clear() keeps the slots that one large
// transaction grew and would sweep all of them at every later commit.
void PageStore::clear_allocated_since_commit() { allocated_since_commit_ = PageIdSet(); }

std::vector<PageId> PageStore::take_not_durable(std::vector<PageId>& pages) {
  std::lock_guard allocated(allocated_lock_);
  std::vector<PageId> taken;
  if (allocated_since_durable_.empty()) return taken;
  // Pages to keep move to the front and the rest form the tail from `kept`. For {A, B, C} with
  // only B in the set, `pages` keeps A and C and B is returned. The order of `pages` may change.
  auto kept = std::partition(pages.begin(), pages.end(),
                             [this](PageId page) { return !allocated_since_durable_.contains(page); });
  taken.assign(kept, pages.end());
  pages.erase(kept, pages.end());
  // Taken pages leave the set, so another call with the same id would leave it in `pages`.
  for (PageId page : taken) allocated_since_durable_.erase(page);
  return taken;
}

void PageStore::hold_until_unreachable(TransactionId txn, std::vector<PageId> pages) {
  if (pages.empty()) return;
  std::lock_guard allocated(allocated_lock_);
  held_.emplace_back(txn, std::move(pages));
}

void PageStore::hold_until_durable(std::vector<PageId> pages) {
  std::lock_guard allocated(allocated_lock_);
  held_until_durable_.insert(held_until_durable_.end(), pages.begin(), pages.end());
}

void PageStore::release_unreachable(TransactionId bound) {
  std::vector<PageId> released;
  {
    std::lock_guard allocated(allocated_lock_);
    // The bound is exclusive: with bound 10, pages held for transaction 9 are released and those
    // for 10 stay.
    auto still_held = std::stable_partition(held_.begin(), held_.end(), [bound](const auto& h) { return h.first >= bound; });
    for (auto it = still_held; it != held_.end(); ++it) released.insert(released.end(), it->second.begin(), it->second.end());
    held_.erase(still_held, held_.end());
  }
  if (released.empty()) return;
  // Taken only after the allocated lock is gone, to keep the lock order. In between, the pages are
  // on no list but still allocated in their regions, so allocate() cannot hand them out.
  std::lock_guard state(state_lock_);
  for (PageId page : released) release_locked(page);
}

std::vector<PageId> PageStore::take_held_pages() {
  std::lock_guard allocated(allocated_lock_);
  // Both kinds of hold merge into one list and the transaction ids are dropped, so from here the
  // caller alone keeps track of these pages.
  std::vector<PageId> pages = std::exchange(held_until_durable_, {});
  for (auto& [txn, held] : held_) pages.insert(pages.end(), held.begin(), held.end());
  held_.clear();
  return pages;
}

bool PageStore::is_uncommitted(PageId page) {
  std::lock_guard allocated(allocated_lock_);
  return allocated_since_commit_.contains(page);
}

std::vector<PageId> PageStore::allocated_since_commit() {
  std::lock_guard allocated(allocated_lock_);
  std::vector<PageId> pages;
  pages.reserve(allocated_since_commit_.size());
  // The copy comes in slot order, not in the order of allocation.
  allocated_since_commit_.for_each([&](PageId page) { pages.push_back(page); });
  return pages;
}

StorageResult<void> PageStore::mark_page_allocated(PageId page) {
  std::lock_guard state(state_lock_);
  // The region number must be checked before it indexes the vector; the block itself is left to
  // record_alloc.
  if (page.region >= allocators_.region_allocators.size()) {
    return std::unexpected(StorageFailure::corrupted("page " + page.text() + " lies in no region"));
  }
  return allocators_.region_allocators[page.region].record_alloc(page.index, page.order);
}

LayoutInfo PageStore::layout_info() {
  std::lock_guard state(state_lock_);
  // All fields are read under one hold of the lock, so they describe the same layout.
  return LayoutInfo{file_format_version_, header_.full_region_count, header_.trailing_region_pages,
                    header_.region_tracker};
}

std::uint32_t PageStore::num_regions() {
  std::lock_guard state(state_lock_);
  return header_.layout().num_regions();
}

DatabaseHeader PageStore::header_copy() {
  std::lock_guard state(state_lock_);
  return header_;
}

Allocators PageStore::allocators_copy() {
  std::lock_guard state(state_lock_);
  return allocators_;
}

const CommitSlot& PageStore::latest_slot() const {
  return read_from_secondary_ ? header_.secondary() : header_.primary();
}

// Each getter locks on its own, so two calls with a commit between them can answer from different
// commits. Take header_copy() where several values must agree.
std::optional<TreeRoot> PageStore::user_root() {
  std::lock_guard state(state_lock_);
  return latest_slot().user_root;
}

std::optional<TreeRoot> PageStore::system_root() {
  std::lock_guard state(state_lock_);
  return latest_slot().system_root;
}

std::optional<TreeRoot> PageStore::freed_root() {
  std::lock_guard state(state_lock_);
  return latest_slot().freed_root;
}

StorageResult<TransactionId> PageStore::last_committed_txn_id() {
  std::lock_guard state(state_lock_);
  return latest_slot().transaction_id;
}

bool PageStore::used_two_phase_commit() {
  std::lock_guard state(state_lock_);
  return header_.two_phase_commit;
}

StorageResult<void> PageStore::write_header(const DatabaseHeader& header) {
  const auto bytes = header.to_bytes(true);
  ASSIGN_OR_RETURN(auto page, file_->write_page(0, bytes.size(), true));
  std::copy(bytes.begin(), bytes.end(), page.bytes_mut().begin());
  return {};
}

StorageResult<void> PageStore::flush_and_sync(bool eventual) {
  // The flush comes first because a sync covers only what has already been handed to the file.
  RETURN_IF_ERROR(file_->flush_write_buffer());
  return file_->sync(eventual);
}

StorageResult<void> PageStore::set_recovery_required() {
  std::lock_guard state(state_lock_);
  ZELK_ASSERT_MSG(!header_.recovery_required, "!state.header.recovery_required");
  // Set in memory first because write_header serialises header_; it stays set there if the write
  // or the sync fails.
  header_.recovery_required = true;
  RETURN_IF_ERROR(write_header(header_));
  return flush_and_sync(false);
}

StorageResult<void> PageStore::install_allocators(Allocators allocators) {
  std::lock_guard state(state_lock_);
  const DatabaseLayout layout = header_.layout();
  // Checked before anything is replaced, so a state that does not fit leaves the current
  // allocators in use.
  RETURN_IF_ERROR(allocators.check_fits(layout));
  allocators_ = std::move(allocators);
  allocators_.resize_to(layout);
  return {};
}

}  // namespace zelk
