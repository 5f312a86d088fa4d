#pragma once

// The transactional page store of one open database file.
//
// Locks, in the order they may be taken: a caller's PageTracker lock, the
// state lock (header and allocators), the allocated_since_commit lock, then
// the cached file's write-buffer mutex and one read-cache stripe lock.
// read_page takes no page-store lock. One write transaction at a time
// allocates, frees and commits; readers may call read_page concurrently.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/cached_file.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/page_store/page_id_set.h"
#include "zelk/src/tree_store/page_store/page_tracker_state.h"
#include "zelk/src/tree_store/page_store/region.h"

namespace zelk {

class TreeWriter;

// Read-only page handle: shared immutable bytes (page size << order) and the
// page's id. Any number of holders may share the bytes.
class PageRef {
 public:
  PageRef(SharedPageBuffer buffer, PageId id) : buffer_(std::move(buffer)), id_(id) {}
  std::span<const std::uint8_t> bytes() const { return {buffer_->data(), buffer_->size()}; }
  const PageBuffer& image() const { return *buffer_; }
  std::size_t size() const { return buffer_->size(); }
  PageId page_id() const { return id_; }

 private:
  SharedPageBuffer buffer_;
  PageId id_;
};

// What the allocator-state loop reads under the state lock.
struct LayoutInfo {
  std::uint8_t file_format_version = 0;
  std::uint32_t num_full_regions = 0;
  std::uint32_t trailing_region_pages = 0;
  PageId region_tracker;
  std::uint32_t num_regions() const { return num_full_regions + (trailing_region_pages != 0 ? 1u : 0u); }
};

// Invariant: a page is free, uncommitted (allocated and in
// allocated_since_commit) or committed; committed pages are never written.
// Destroying the store (its last shared holder letting go) is the clean
// close: see the destructor.
class PageStore {
 public:
  struct Settings {
    std::unique_ptr<CachedPageFile> file;
    DatabaseHeader header;
    Allocators allocators;
    bool needs_recovery = false;
    std::uint8_t file_format_version = FILE_FORMAT_VERSION3;
  };
  explicit PageStore(Settings settings);
  // The clean close, unless close() ran: see close(). Failures only stop the
  // remaining writes; nothing is reported.
  ~PageStore();
  // The clean close: unless needs_recovery is set, stores the format-2
  // allocator state, flushes, clears recovery_required in the header and
  // syncs; a failure stops the remaining writes (the next open repairs) and
  // is returned. Runs once; the store is then not used again.
  StorageResult<void> close();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;


  // No page-store lock. Committed only for pages of committed state. A page
  // beyond the file's layout is a corruption error, not a read. `check`
  // applies to a page that comes from the file rather than a cache.
  StorageResult<PageRef> read_page(PageId page, ReadHint hint, const PageCheck* check = nullptr);
  // The same for a reader of committed pages inside a ReadEpoch::Guard: the
  // image without a reference, valid until the guard ends (see
  // CachedPageFile::read_committed).
  StorageResult<const PageBuffer*> read_committed_page(PageId page, const PageCheck* check,
                                                       std::pair<std::uint32_t, std::uint32_t> will_read = {0, 0});
  // Asks for the cached image of a page to be loaded into the CPU's caches.
  void prefetch(PageId page) const;
  // Writable handle over the current bytes of an uncommitted page. Release it
  // before reading the same page again.
  StorageResult<PageMutRef> page_mut(PageId page);
  // A new page of at least `size` bytes (rounded up to page size << order),
  // growing the file (resize, then sync) when no region can serve it. Its
  // bytes are zero, except [0, written_by_caller), which the caller fills
  // (and may hold the page's old image). With `track` the page is recorded
  // in allocated_since_commit. State lock held throughout. A failed growth
  // sets needs_recovery and leaves the layout and allocation state
  // unchanged; a failed page write leaves the page allocated.
  StorageResult<PageMutRef> allocate(std::size_t size, bool track, std::size_t written_by_caller = 0);


  // For uncommitted pages: drops the page from allocated_since_commit (absent
  // is fine) and releases it. The caller holds its tracker's lock.
  void free_page(PageId page, PageTrackerState& tracker);
  // Frees the page when it is uncommitted and answers whether it did.
  bool free_if_uncommitted(PageId page, PageTrackerState& tracker);
  // Returns a page to its allocator (forgetting it in the tracker), marks its
  // region free for orders 0..order, and drops it from both caches. A page id
  // that names no allocated block (a damaged file) changes nothing.
  void release_page(PageId page, PageTrackerState& tracker);
  // The abort of a write transaction: releases every page in
  // allocated_since_commit and empties it. With needs_recovery set it does
  // nothing (the file is repaired at the next open).
  void rollback_uncommitted_pages();


  // Pages a commit made unreachable are held here rather than recorded in
  // freed rows on the file: a crash loses them to repair anyway, since no
  // durable commit that follows refers to them. A page that the last durable
  // commit refers to waits for the next durable commit; any other (allocated
  // by the non-durable commits since) waits only for the snapshots that
  // reach it. Then a later commit reuses it.
  //
  // Moves out of `pages` those allocated since the last durable commit.
  std::vector<PageId> take_not_durable(std::vector<PageId>& pages);
  // Holds pages that transaction `txn` made unreachable until no snapshot
  // older than `txn` remains.
  void hold_until_unreachable(TransactionId txn, std::vector<PageId> pages);
  // Holds pages of the last durable commit's state until the next durable
  // commit, whose success holds them as made unreachable by it.
  void hold_until_durable(std::vector<PageId> pages);
  // Releases the held pages of the transactions below `bound`.
  void release_unreachable(TransactionId bound);
  // Every held page, no longer held: a commit that records them in its freed
  // rows (which a later durable commit reclaims) takes them.
  std::vector<PageId> take_held_pages();

  bool is_uncommitted(PageId page);
  // A copy of allocated_since_commit.
  std::vector<PageId> allocated_since_commit();
  // Marks a page allocated in its region's allocator (repair). A page of a
  // region that does not exist, or already allocated, is a corruption error
  // and changes nothing.
  StorageResult<void> mark_page_allocated(PageId page);


  std::uint32_t page_length() const { return page_size_; }
  std::uint8_t format_version() const { return file_format_version_; }
  bool needs_recovery() const { return needs_recovery_.load(); }
  bool io_failed() const { return file_->io_failed(); }
  LayoutInfo layout_info();
  std::uint32_t num_regions();
  DatabaseHeader header_copy();
  // A copy of the allocation state, for checks that every page is accounted for.
  Allocators allocators_copy();
  CachedPageFile& file() { return *file_; }

  // The latest slot: the primary, or the secondary after a non-durable commit.
  std::optional<TreeRoot> user_root();
  std::optional<TreeRoot> system_root();
  std::optional<TreeRoot> freed_root();
  StorageResult<TransactionId> last_committed_txn_id();
  bool used_two_phase_commit();


  // Durable commit into the secondary slot, which becomes primary; one sync,
  // or two with `two_phase`. Gives free pages at the end of the file back.
  // Requires needs_recovery clear. A failure sets needs_recovery (and the
  // sticky I/O flag) and leaves the in-memory header at the previous commit.
  // With `defer_sync` a one-phase commit that keeps the file's length leaves
  // the write-out of its pages and header, and the sync, owed (see
  // CachedPageFile): the commit is durable once settle_owed_sync() succeeds.
  StorageResult<void> commit(std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                             std::optional<TreeRoot> freed_root, TransactionId transaction_id, bool eventual,
                             bool two_phase, bool defer_sync = false);
  bool sync_owed() const { return file_->sync_owed(); }
  StorageResult<void> settle_owed_sync() { return file_->settle_owed_sync(); }
  // Flushes the pages and keeps the roots in the in-memory secondary slot;
  // the file's header still names the last durable commit.
  StorageResult<void> non_durable_commit(std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                                         std::optional<TreeRoot> freed_root, TransactionId transaction_id);


  // Writes the header (with the magic) into the write buffer at offset 0.
  StorageResult<void> write_header(const DatabaseHeader& header);
  // Sets recovery_required on disk (which must be clear) and syncs.
  StorageResult<void> set_recovery_required();
  // Ends a repair: stores format-2 allocator state, clears recovery_required,
  // writes the header and syncs; needs_recovery is cleared once the header
  // has been written.
  StorageResult<void> clear_recovery();
  // Replaces the allocation state (repair, or a loaded saved state), then
  // follows the header's layout. A state that cannot belong to this layout
  // (other capacity, a region larger than the file's) is a corruption error
  // and changes nothing.
  StorageResult<void> install_allocators(Allocators allocators);
  void set_needs_recovery(bool value) { needs_recovery_.store(value); }
  // Format 2: makes the header's region-tracker page fit the tracker.
  StorageResult<void> ensure_region_tracker_page();


  // Inserts zero-filled rows sized for every region's allocator, for the
  // tracker, and the 8-byte id of `transaction_id`; answers the region count.
  // The inserts may allocate pages and so change the state being saved,
  // which is why the rows are sized first and filled by try_save.
  StorageResult<std::uint32_t> reserve_allocator_state(TreeWriter& table, TransactionId transaction_id);
  // Writes the current state over the reserved rows in place. False when a
  // byte form no longer has its reserved length (reserve again).
  StorageResult<bool> try_save_allocator_state(TreeWriter& table, std::uint32_t num_regions);

 private:
  PageId::Extent extent(PageId page) const;
  // Whether the page lies inside the current layout; a page id read from a
  // damaged file may not.
  StorageResult<PageId::Extent> checked_extent(PageId page) const;
  const CommitSlot& latest_slot() const;                // state lock held
  StorageResult<void> grow_for(std::uint8_t order);     // state lock held
  void release_locked(PageId page);                     // state lock held
  void clear_allocated_since_commit();                  // allocated lock held
  std::optional<DatabaseLayout> shrunk_layout() const;  // state lock held
  void set_layout_locked(const DatabaseLayout& layout);
  StorageResult<void> flush_and_sync(bool eventual);

  std::unique_ptr<CachedPageFile> file_;
  std::uint32_t page_size_;
  std::uint32_t region_header_pages_;
  std::uint32_t region_max_data_pages_;
  std::uint8_t file_format_version_;

  std::mutex state_lock_;
  DatabaseHeader header_;
  Allocators allocators_;
  bool read_from_secondary_ = false;

  std::mutex allocated_lock_;
  PageIdSet allocated_since_commit_;
  PageIdSet allocated_since_durable_;
  std::vector<std::pair<TransactionId, std::vector<PageId>>> held_;
  std::vector<PageId> held_until_durable_;

  std::atomic<bool> needs_recovery_{false};
  bool closed_ = false;
  // Length of the current layout, for unlocked bounds checks of page reads.
  std::atomic<std::uint64_t> layout_len_{0};
};

}  // namespace zelk
