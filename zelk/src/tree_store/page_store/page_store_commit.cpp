// Commit, recovery flags and the clean close of the page store.

#include <algorithm>

#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_store/region_headers.h"

namespace zelk {

// The layout after giving free pages at the end of the file back, when at
// least half of the last region is free at its end; at most half of those
// pages go, unless a whole region of a multi-region file is free.
std::optional<DatabaseLayout> PageStore::shrunk_layout() const {
  const DatabaseLayout layout = header_.layout();
  const BuddyAllocator& last = allocators_.region_allocators.back();
  const std::uint64_t n = last.len();
  std::uint64_t free_at_end = 0;
  for (std::int64_t p = static_cast<std::int64_t>(n) - 1; p >= 0;) {
    std::optional<std::uint8_t> order;
    for (std::uint8_t k = 0; k <= last.max_order() && !order; ++k) {
      if (last.is_free(static_cast<std::uint32_t>(p >> k), k)) order = k;
    }
    if (!order) break;
    free_at_end += std::uint64_t{1} << *order;
    p = ((p >> *order) << *order) - 1;
  }
  if (free_at_end < n / 2) return std::nullopt;
  const std::uint64_t give_back = (free_at_end == n && layout.num_regions() >= 2) ? free_at_end : free_at_end / 2;
  if (give_back == 0) return std::nullopt;
  DatabaseLayout shrunk = layout;
  if (shrunk.trailing_region) {
    ZELK_ASSERT_MSG(give_back <= shrunk.trailing_region->num_pages, "pages <= trailing.num_pages");
    const std::uint32_t keep = shrunk.trailing_region->num_pages - static_cast<std::uint32_t>(give_back);
    if (keep == 0) {
      shrunk.trailing_region.reset();
    } else {
      shrunk.trailing_region->num_pages = keep;
    }
  } else {
    const std::uint32_t keep = layout.capacity() - static_cast<std::uint32_t>(give_back);
    shrunk.num_full_regions -= 1;
    if (keep != 0) shrunk.trailing_region = RegionLayout::make(keep, layout.full_region_layout.header_pages, layout.page_size());
  }
  ZELK_ASSERT_MSG(shrunk.len() <= layout.len(), "new_layout.len() <= layout.len()");
  return shrunk;
}

StorageResult<void> PageStore::commit(std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                                      std::optional<TreeRoot> freed_root, TransactionId transaction_id, bool eventual,
                                      bool two_phase, bool defer_sync) {
  ZELK_ASSERT_MSG(!needs_recovery_.load(), "!self.needs_recovery");
  DatabaseHeader next;
  std::optional<DatabaseLayout> shrunk;
  {
    std::lock_guard state(state_lock_);
    shrunk = shrunk_layout();
    if (shrunk) {
      allocators_.resize_to(*shrunk);
      set_layout_locked(*shrunk);
    }
    next = header_;
  }
  const std::uint8_t b = 1 - next.primary_slot;
  const TransactionId replaced = next.slots[b].transaction_id;
  CommitSlot& slot = next.slots[b];
  slot.version = file_format_version_;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.transaction_id = transaction_id;
  slot.checksum_mismatch = false;

  auto write = [&]() -> StorageResult<void> {
    RETURN_IF_ERROR(write_header(next));
    if (two_phase) RETURN_IF_ERROR(flush_and_sync(eventual));
    next.primary_slot = b;
    next.two_phase_commit = two_phase;
    RETURN_IF_ERROR(write_header(next));
    if (defer_sync && !two_phase && !shrunk) return file_->owe_write_out();
    RETURN_IF_ERROR(flush_and_sync(eventual));
    if (shrunk) RETURN_IF_ERROR(file_->resize(shrunk->len()));
    return {};
  };
  if (auto written = write(); !written) {
    needs_recovery_.store(true);
    return written;
  }
  {
    std::lock_guard allocated(allocated_lock_);
    clear_allocated_since_commit();
    allocated_since_durable_ = PageIdSet();
    if (!held_until_durable_.empty()) held_.emplace_back(transaction_id, std::exchange(held_until_durable_, {}));
  }
  std::lock_guard state(state_lock_);
  ZELK_ASSERT_MSG(header_.slots[b].transaction_id == replaced, "secondary slot unchanged during commit");
  next.repair_info = header_.repair_info;
  header_ = next;
  read_from_secondary_ = false;
  return {};
}

StorageResult<void> PageStore::non_durable_commit(std::optional<TreeRoot> user_root,
                                                  std::optional<TreeRoot> system_root,
                                                  std::optional<TreeRoot> freed_root, TransactionId transaction_id) {
  ZELK_ASSERT_MSG(!needs_recovery_.load(), "!self.needs_recovery");
  {
    std::lock_guard allocated(allocated_lock_);
    if (allocated_since_durable_.empty()) {
      allocated_since_durable_.swap(allocated_since_commit_);
    } else {
      allocated_since_commit_.for_each([this](PageId page) { allocated_since_durable_.insert(page); });
    }
    clear_allocated_since_commit();
  }
  // Nothing reaches the file before the next durable commit, which writes
  // what is still live then; these roots are kept in memory only anyway.
  RETURN_IF_ERROR(file_->publish_write_buffer());
  std::lock_guard state(state_lock_);
  CommitSlot& slot = header_.secondary();
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.transaction_id = transaction_id;
  read_from_secondary_ = true;
  return {};
}

StorageResult<void> PageStore::ensure_region_tracker_page() {
  std::size_t tracker_len;
  {
    std::lock_guard state(state_lock_);
    ZELK_ASSERT(header_.primary().version != FILE_FORMAT_VERSION3);
    tracker_len = allocators_.region_tracker.byte_length();
    const PageId current = header_.region_tracker;
    if (current.region < allocators_.region_allocators.size() && current.order <= BuddyAllocator::kMaxMaxOrder &&
        (std::uint64_t{page_size_} << current.order) >= tracker_len) {
      BuddyAllocator& allocator = allocators_.region_allocators[current.region];
      if (!allocator.is_allocated(current.index, current.order) &&
          allocator.record_alloc(current.index, current.order)) {
        return {};
      }
    }
  }
  PageId page;
  {
    ASSIGN_OR_RETURN(auto fresh, allocate(tracker_len, false));
    page = fresh.page_id();
  }
  std::lock_guard state(state_lock_);
  header_.region_tracker = page;
  RETURN_IF_ERROR(write_header(header_));
  return flush_and_sync(false);
}

StorageResult<void> PageStore::clear_recovery() {
  if (file_format_version_ == FILE_FORMAT_VERSION2) {
    RETURN_IF_ERROR(ensure_region_tracker_page());
    std::lock_guard state(state_lock_);
    ZELK_ASSERT(header_.primary().version != FILE_FORMAT_VERSION3);
    RETURN_IF_ERROR(write_region_headers(header_, allocators_, *file_));
    // As in the close: the repaired allocator state is durable before the
    // header stops saying recovery_required.
    RETURN_IF_ERROR(flush_and_sync(false));
  }
  std::lock_guard state(state_lock_);
  header_.recovery_required = false;
  RETURN_IF_ERROR(write_header(header_));
  needs_recovery_.store(false);
  return flush_and_sync(false);
}

// The allocator state is durable before the header stops saying
// recovery_required, so a crash in between leaves a file that is repaired.
StorageResult<void> PageStore::close() {
  if (closed_) return {};
  closed_ = true;
  // A durable commit's owed write-out goes out whatever follows: that
  // commit was made before anything that failed since.
  auto settled = file_->sync_owed() ? file_->settle_owed_sync() : StorageResult<void>{};
  // A store that needs recovery is left for the next open to repair: its
  // commit already failed and reported why.
  if (needs_recovery_.load()) return {};
  RETURN_IF_ERROR(settled);
  if (file_format_version_ == FILE_FORMAT_VERSION2) {
    PageId tracker_page;
    {
      std::lock_guard state(state_lock_);
      tracker_page = header_.region_tracker;
    }
    PageTrackerState ignore = PageTrackerState::ignore();
    free_page(tracker_page, ignore);
    RETURN_IF_ERROR(ensure_region_tracker_page());
  }
  std::lock_guard state(state_lock_);
  if (file_format_version_ == FILE_FORMAT_VERSION2) {
    ZELK_ASSERT(header_.primary().version != FILE_FORMAT_VERSION3);
    RETURN_IF_ERROR(write_region_headers(header_, allocators_, *file_));
  }
  RETURN_IF_ERROR(flush_and_sync(false));
  if (needs_recovery_.load()) return {};
  header_.recovery_required = false;
  RETURN_IF_ERROR(write_header(header_));
  return flush_and_sync(false);
}

}  // namespace zelk
