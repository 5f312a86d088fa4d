#pragma once

// The database file behind a striped read cache and a write buffer, with the
// sticky I/O failure flag: once any file operation failed, every later one
// fails with StorageFailure::PreviousIo, except reads of committed pages
// (and cache hits).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/lru_cache.h"
#include "zelk/src/tree_store/page_store/offset_map.h"
#include "zelk/src/tree_store/page_store/page_buffer.h"
#include "zelk/src/tree_store/page_store/page_index.h"
#include "zelk/src/tree_store/page_store/raw_storage.h"

namespace zelk {

// Pages written since the last flush. An entry without a buffer is lent out
// to a PageMutRef right now. Shared by the cached file and every PageMutRef.
struct WriteBuffer {
  std::mutex mutex;
  SecondChanceCache<SharedPageBuffer> cache;
};

// Writable page handle. While it exists its buffer is held by it alone and
// the write buffer's entry for its offset is empty; destruction gives the
// buffer back, where later reads and flushes find it.
class PageMutRef {
 public:
  PageMutRef(std::shared_ptr<WriteBuffer> owner, SharedPageBuffer buffer, std::uint64_t offset);
  PageMutRef(PageMutRef&&) noexcept = default;
  PageMutRef& operator=(PageMutRef&& other) noexcept;
  ~PageMutRef();

  std::span<const std::uint8_t> bytes() const { return {buffer_->data(), buffer_->size()}; }
  // Ends the process when another reference to the buffer exists.
  std::span<std::uint8_t> bytes_mut();
  std::size_t size() const { return buffer_->size(); }
  std::uint64_t offset() const { return offset_; }
  PageId page_id() const { return page_id_; }
  void set_page_id(PageId id) { page_id_ = id; }

 private:
  void release();

  std::shared_ptr<WriteBuffer> owner_;
  SharedPageBuffer buffer_;
  std::uint64_t offset_ = 0;
  PageId page_id_;
};

// Checks a page's bytes as they arrive from the file, before the read cache
// keeps them. Cached pages are not checked again.
class PageCheck {
 public:
  virtual StorageResult<void> check(std::span<const std::uint8_t> page) const = 0;

 protected:
  ~PageCheck() = default;
};

class CachedPageFile {
 public:
  static constexpr std::size_t kStripes = 131;

  // What the write buffer may do beyond its own budget. With BorrowReadRoom
  // it grows into the room the read cache leaves unused, and the read cache
  // then keeps that much less: one transaction larger than the write budget
  // writes nothing out early while memory is spare, and the two together
  // never exceed the sum of their budgets.
  enum class WriteBudget : std::uint8_t { Own, BorrowReadRoom };

  CachedPageFile(std::unique_ptr<RawStorage> storage, std::uint64_t page_size, std::uint64_t max_read_cache_bytes,
                 std::uint64_t max_write_buffer_bytes, WriteBudget write_budget = WriteBudget::Own);
  CachedPageFile(const CachedPageFile&) = delete;
  CachedPageFile& operator=(const CachedPageFile&) = delete;

  // A page that fails `check` on its way from the file is not cached.
  StorageResult<SharedPageBuffer> read(std::uint64_t offset, std::size_t length, ReadHint hint,
                                       const PageCheck* check = nullptr);
  // The same for a reader of committed pages inside a ReadEpoch::Guard,
  // without a reference: the image stays valid until the guard ends. Bytes
  // [will_read.first, will_read.second) of a cached image are asked for
  // before its header is read.
  StorageResult<const PageBuffer*> read_committed(std::uint64_t offset, std::size_t length, const PageCheck* check,
                                                  std::pair<std::uint32_t, std::uint32_t> will_read = {0, 0});
  // The cached image at `offset` for a reader inside a ReadEpoch::Guard, or null.
  const PageBuffer* cached_image(std::uint64_t offset) const { return index_.find(offset); }
  // Asks for the first `length` bytes of the cached image at `offset` (when
  // there is one) to be loaded into the CPU's caches.
  void prefetch(std::uint64_t offset, std::size_t length) const;
  // With `overwrite` no old content is read from the file: the page starts
  // as the read cache's image of it, or else as zeros except for bytes
  // [0, written_by_caller), which the caller writes itself.
  StorageResult<PageMutRef> write_page(std::uint64_t offset, std::size_t length, bool overwrite,
                                       std::size_t written_by_caller = 0);
  // The same with `overwrite` for a page just taken from a free block: its
  // freeing dropped every image of it (see PageStore::release_page), so the
  // read cache and the unwritten pages are not searched, and a page not
  // buffered starts as zeros except for [0, written_by_caller).
  StorageResult<PageMutRef> write_fresh_page(std::uint64_t offset, std::size_t length, std::size_t written_by_caller);
  // Writes every pending page out: the buffered ones and those published
  // without a write.
  StorageResult<void> flush_write_buffer();
  // Makes the buffered pages committed images without writing them: readers
  // find them in memory, and they go out at the next flush (or once they
  // outgrow the write budget). A page freed and handed out again before then
  // is never written at all.
  StorageResult<void> publish_write_buffer();
  StorageResult<void> flush(bool eventual);
  // Sync only, with the sticky I/O handling.
  StorageResult<void> sync(bool eventual);
  // A durable commit may leave its write-out and sync owed, to be made
  // without the database's write lock: this publishes the buffered pages and
  // owes every pending page (the header among them), which stay readable
  // from memory until written. Every later write to the file, and every
  // sync, waits for the owed write-outs and syncs (and makes them itself
  // while they are still owed), so nothing reaches the file ahead of the
  // sync that makes that commit durable. Owed write-outs go out in order,
  // each with its sync; a commit owes its own behind those still owed.
  StorageResult<void> owe_write_out();
  bool sync_owed() const { return sync_owed_.load(); }
  // Makes every owed write-out and sync, if any; answers the sticky failure
  // otherwise.
  StorageResult<void> settle_owed_sync();
  StorageResult<void> resize(std::uint64_t length);
  // A resize to a length no shorter than the file's: every cached page stays
  // as it is on the file, so the read cache is kept.
  StorageResult<void> grow(std::uint64_t length);
  StorageResult<std::uint64_t> raw_file_len();
  StorageResult<std::vector<std::uint8_t>> read_direct(std::uint64_t offset, std::size_t length);
  void invalidate_cached(std::uint64_t offset, std::size_t length);
  void cancel_pending_write(std::uint64_t offset);
  void clear_read_cache();

  bool io_failed() const { return io_failed_.load(); }
  // PreviousIo when the sticky flag is set.
  StorageResult<void> check_io() const;
  std::uint64_t page_size() const { return page_size_; }
  std::uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  std::uint64_t unwritten_bytes() const { return unwritten_bytes_.load(); }
  const RawStorage& storage() const { return *storage_; }

 private:
  struct Stripe {
    std::shared_mutex lock;
    SecondChanceCache<SharedPageBuffer> cache;
  };
  template <class T>
  StorageResult<T> storage_call(IoResult<T> result);
  static StorageFailure reached_twice(std::uint64_t offset);
  static StorageResult<void> check_length(std::uint64_t offset, std::size_t length, const PageBuffer& image);
  Stripe& stripe_for(std::uint64_t offset) { return stripes_[offset % kStripes]; }
  StorageResult<void> evict_write_buffer(std::size_t wanted);  // write-buffer lock held
  // Buffered neighbours of a page being written out early, joined into its
  // run; write-buffer lock held.
  void gather_run(std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& run);
  // Whether `length` more bytes of buffered pages leave the write buffer
  // over its budget; `buffered` counts them already.
  bool write_buffer_over(std::uint64_t buffered) const;
  // The read cache's budget less what the write buffer borrowed from it.
  std::uint64_t read_cache_budget() const;
  // Keeps a page just written in the read cache while its budget allows;
  // false (the page dropped) once it is exhausted. Only a committed page is
  // `published` (see below).
  bool move_to_read_cache(std::uint64_t offset, SharedPageBuffer buffer, bool published);
  // Read-cache changes, stripe lock held. The index lists the images that
  // readers without a lock may find: committed pages only, so that a page
  // written out early by a write transaction, which it may change again in
  // place, is never read without a reference. An image taken out of the
  // index is retired, never freed at once.
  void keep_in_read_cache(Stripe& stripe, std::uint64_t offset, SharedPageBuffer buffer, bool published);
  std::optional<SharedPageBuffer> take_from_read_cache(Stripe& stripe, std::uint64_t offset, bool& published);
  void evict_read_cache(Stripe& stripe, std::uint64_t wanted);
  // Lets go of an image taken out of the read cache: retired when it is
  // published, dropped at once when only holders of a reference can reach it.
  void let_go(std::uint64_t offset, SharedPageBuffer image);
  StorageResult<SharedPageBuffer> read_from_file(std::uint64_t offset, std::size_t length, bool committed);
  // The published image not yet written at `offset`, or null.
  SharedPageBuffer find_unwritten(std::uint64_t offset);
  SharedPageBuffer take_unwritten(std::uint64_t offset);
  // Writes `pages` (sorted by offset) as runs of neighbours, one write each;
  // nothing may be owed but these.
  StorageResult<void> write_runs(const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& pages);
  StorageResult<void> sync_file(bool eventual);
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> take_write_buffer();  // write-buffer lock held
  // Lends out the buffered page `entry` of the write buffer. Write-buffer
  // lock held.
  StorageResult<PageMutRef> lend_buffered(SharedPageBuffer& entry, std::uint64_t offset, std::size_t length);
  // Enters a new write-buffer entry for `offset` and lends it out over
  // `buffer`, or, when null, over the file's bytes (`overwrite` false) or
  // zeros from `written_by_caller`. Write-buffer lock held.
  StorageResult<PageMutRef> lend_new_entry(std::uint64_t offset, std::size_t length, SharedPageBuffer cached,
                                           bool overwrite, std::size_t written_by_caller);
  // Moves the buffered pages to the unwritten ones and into the read cache
  // as committed images; write-buffer lock held.
  void publish_buffered();
  // Lets go of the unwritten pages that went out as `written`; a page
  // published again since stays.
  void forget_written(const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& written);

  std::unique_ptr<RawStorage> storage_;
  std::uint64_t page_size_;
  std::uint64_t max_read_cache_bytes_;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  std::uint64_t max_write_buffer_bytes_;
  std::atomic<std::uint64_t> write_buffer_bytes_{0};
  WriteBudget write_budget_;
  std::atomic<bool> io_failed_{false};
  std::array<Stripe, kStripes> stripes_;
  PageImageIndex index_;
  std::shared_ptr<WriteBuffer> write_buffer_;
  // Committed pages that are published but not yet on the file. They stay
  // here, apart from the read cache, until written: the read cache may drop
  // its copy at any time, and the file still holds an older page there.
  std::mutex unwritten_mutex_;
  OffsetMap<SharedPageBuffer> unwritten_;
  std::atomic<std::uint64_t> unwritten_bytes_{0};
  // Held while owed write-outs are made; only owed_mutex_ and the unwritten
  // pages' lock are taken inside it. The owed pages go out by offset, the
  // header last: a process killed during a write-out leaves the last
  // commit whole.
  std::mutex sync_mutex_;
  // Held briefly, for the two below.
  std::mutex owed_mutex_;
  // The write-out under way, and those owed behind it, oldest first. A
  // commit owes only the pages that none of them writes: those are on the
  // file, synced, before its own write-out begins.
  std::shared_ptr<const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>> writing_;
  std::deque<std::vector<std::pair<std::uint64_t, SharedPageBuffer>>> queued_;
  std::atomic<bool> sync_owed_{false};
};

template <class T>
StorageResult<T> CachedPageFile::storage_call(IoResult<T> result) {
  if (!result) {
    io_failed_.store(true);
    return std::unexpected(StorageFailure::io(std::move(result).error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace zelk
