#include "zelk/src/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <unordered_set>

#include "zelk/src/tree_store/page_store/read_epoch.h"

namespace zelk {

PageMutRef::PageMutRef(std::shared_ptr<WriteBuffer> owner, SharedPageBuffer buffer, std::uint64_t offset)
    : owner_(std::move(owner)), buffer_(std::move(buffer)), offset_(offset) {}

PageMutRef& PageMutRef::operator=(PageMutRef&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    page_id_ = other.page_id_;
  }
  return *this;
}

PageMutRef::~PageMutRef() { release(); }

std::span<std::uint8_t> PageMutRef::bytes_mut() {
  ZELK_ASSERT_MSG(buffer_.use_count() == 1, "writable page has a second holder");
  return {buffer_->data(), buffer_->size()};
}

void PageMutRef::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex);
    SharedPageBuffer* entry = owner_->cache.get_mut(offset_);
    ZELK_ASSERT_MSG(entry != nullptr && *entry == nullptr, "released page has an empty write-buffer entry");
    *entry = std::move(buffer_);
  }
  owner_.reset();
}

bool CachedPageFile::write_buffer_over(std::uint64_t buffered) const {
  if (buffered <= max_write_buffer_bytes_) return false;
  if (write_budget_ == WriteBudget::Own) return true;
  return buffered + read_cache_bytes_.load() > max_write_buffer_bytes_ + max_read_cache_bytes_;
}

// Writes buffered pages out early until `wanted` bytes are freed; pages lent
// out are skipped. Each victim goes out with the buffered pages around it
// in the file, as one write: a large transaction's pages are all buffered,
// and many small writes would cost more than the victims' neighbours being
// written again. A page written out stays readable from the read cache: the
// transaction that wrote it is likely to change it again. Write-buffer lock
// held.
StorageResult<void> CachedPageFile::evict_write_buffer(std::size_t wanted) {
  auto& cache = write_buffer_->cache;
  std::uint64_t evicted = 0;
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> run;
  std::vector<std::span<const std::uint8_t>> parts;
  for (;;) {
    const std::size_t tries = cache.size();
    bool wrote = false;
    for (std::size_t t = 0; t < tries && !wrote; ++t) {
      auto victim = cache.pop_victim();
      if (!victim) return {};
      if (victim->second == nullptr) {
        cache.insert(victim->first, nullptr);
        continue;
      }
      run.clear();
      run.push_back(std::move(*victim));
      gather_run(run);
      parts.clear();
      for (const auto& [offset, buffer] : run) parts.emplace_back(*buffer);
      auto written = settle_owed_sync();
      if (written) written = storage_call(storage_->write_gathered(run.front().first, parts));
      if (!written) {
        for (auto& [offset, buffer] : run) cache.insert(offset, std::move(buffer));
        return written;
      }
      for (auto& [offset, buffer] : run) {
        const std::uint64_t length = buffer->size();
        write_buffer_bytes_.fetch_sub(length);
        evicted += length;
        move_to_read_cache(offset, std::move(buffer), false);
      }
      wrote = true;
    }
    if (!wrote || evicted >= wanted) return {};
  }
}

void CachedPageFile::gather_run(std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& run) {
  constexpr std::uint64_t kRunBytes = 1 << 20;
  auto& cache = write_buffer_->cache;
  auto take = [&cache](std::uint64_t offset, std::uint64_t length) -> SharedPageBuffer {
    SharedPageBuffer* entry = cache.peek(offset);
    if (entry == nullptr || *entry == nullptr || (length != 0 && (*entry)->size() != length)) return nullptr;
    return std::move(*cache.remove(offset));
  };
  std::uint64_t bytes = run.front().second->size();
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> before;
  for (std::uint64_t start = run.front().first; bytes < kRunBytes && start >= page_size_;) {
    SharedPageBuffer page = take(start - page_size_, page_size_);
    if (!page) break;
    start -= page_size_;
    bytes += page_size_;
    before.emplace_back(start, std::move(page));
  }
  while (bytes < kRunBytes) {
    const std::uint64_t next = run.back().first + run.back().second->size();
    SharedPageBuffer page = take(next, 0);
    if (!page) break;
    bytes += page->size();
    run.emplace_back(next, std::move(page));
  }
  if (before.empty()) return;
  std::reverse(before.begin(), before.end());
  before.insert(before.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
  run = std::move(before);
}

StorageResult<PageMutRef> CachedPageFile::write_page(std::uint64_t offset, std::size_t length, bool overwrite,
                                                     std::size_t written_by_caller) {
  ZELK_ASSERT_MSG(offset % page_size_ == 0, "offset % self.page_size == 0");
  std::lock_guard lock(write_buffer_->mutex);
  auto& buffered = write_buffer_->cache;
  if (SharedPageBuffer* entry = buffered.get_mut(offset)) return lend_buffered(*entry, offset, length);
  // A buffered page is never in the read cache as well: it leaves the read
  // cache here, and returns to it only once written out.
  // So is a page published but not written yet: a page is handed out again
  // only once no reader reaches it, so its image is never written.
  SharedPageBuffer cached = take_unwritten(offset);
  if (cached && cached->size() != length) cached = nullptr;
  bool published = false;
  {
    Stripe& stripe = stripe_for(offset);
    std::lock_guard stripe_lock(stripe.lock);
    if (auto removed = take_from_read_cache(stripe, offset, published)) {
      // Only a damaged file can put an image of another length at this
      // offset (two page ids of different orders); it is not reused.
      if ((*removed)->size() == length && !cached) cached = *removed;
      if (published) ReadEpoch::retire(std::move(*removed));
    }
  }
  return lend_new_entry(offset, length, std::move(cached), overwrite, written_by_caller);
}

StorageResult<PageMutRef> CachedPageFile::write_fresh_page(std::uint64_t offset, std::size_t length,
                                                           std::size_t written_by_caller) {
  ZELK_ASSERT_MSG(offset % page_size_ == 0, "offset % self.page_size == 0");
  std::lock_guard lock(write_buffer_->mutex);
  if (SharedPageBuffer* entry = write_buffer_->cache.get_mut(offset)) return lend_buffered(*entry, offset, length);
  return lend_new_entry(offset, length, nullptr, true, written_by_caller);
}

StorageResult<PageMutRef> CachedPageFile::lend_buffered(SharedPageBuffer& entry, std::uint64_t offset,
                                                        std::size_t length) {
  // A page lent out, or still read through another handle, is reached a
  // second time by one tree change: only a damaged tree does that.
  if (entry == nullptr || entry.use_count() > 1) return std::unexpected(reached_twice(offset));
  RETURN_IF_ERROR(check_length(offset, length, *entry));
  return PageMutRef(write_buffer_, std::move(entry), offset);
}

StorageResult<PageMutRef> CachedPageFile::lend_new_entry(std::uint64_t offset, std::size_t length,
                                                         SharedPageBuffer cached, bool overwrite,
                                                         std::size_t written_by_caller) {
  auto& buffered = write_buffer_->cache;
  const std::uint64_t before = write_buffer_bytes_.fetch_add(length);
  auto uncharge = [&](StorageFailure failure) {
    write_buffer_bytes_.fetch_sub(length);
    return std::unexpected(std::move(failure));
  };
  if (length != 0 && write_buffer_over(before + length)) {
    if (auto evicted = evict_write_buffer(length); !evicted) return uncharge(std::move(evicted).error());
  }
  SharedPageBuffer buffer;
  if (cached) {
    // A reader may still hold the cached image, or read it without a
    // reference (the retired list then holds it); it keeps its own copy.
    buffer = cached.use_count() == 1 ? std::move(cached) : PageBuffer::copy_of(*cached);
  } else if (!overwrite) {
    auto read = read_from_file(offset, length, false);
    if (!read) return uncharge(std::move(read).error());
    buffer = std::move(*read);
  } else {
    buffer = PageBuffer::zeroed_from(length, std::min(written_by_caller, length));
  }
  ZELK_ASSERT_MSG(!buffered.insert(offset, nullptr).has_value(), "write-buffer entry is new");
  buffered.get_mut(offset);
  return PageMutRef(write_buffer_, std::move(buffer), offset);
}

SharedPageBuffer CachedPageFile::find_unwritten(std::uint64_t offset) {
  if (unwritten_bytes_.load() == 0) return nullptr;
  std::lock_guard lock(unwritten_mutex_);
  const SharedPageBuffer* found = unwritten_.find(offset);
  return found == nullptr ? nullptr : *found;
}

SharedPageBuffer CachedPageFile::take_unwritten(std::uint64_t offset) {
  if (unwritten_bytes_.load() == 0) return nullptr;
  std::lock_guard lock(unwritten_mutex_);
  SharedPageBuffer taken = unwritten_.take(offset).value_or(nullptr);
  if (taken) unwritten_bytes_.fetch_sub(taken->size());
  return taken;
}

std::vector<std::pair<std::uint64_t, SharedPageBuffer>> CachedPageFile::take_write_buffer() {
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages;
  pages.reserve(write_buffer_->cache.size());
  write_buffer_->cache.for_each([&](std::uint64_t offset, SharedPageBuffer& buffer) {
    ZELK_ASSERT_MSG(buffer != nullptr, "flushing a page that is lent out");
    pages.emplace_back(offset, buffer);
  });
  return pages;
}

// Pages go out in file order, each run of neighbouring pages as one write.
StorageResult<void> CachedPageFile::write_runs(const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& pages) {
  std::vector<std::span<const std::uint8_t>> run;
  for (std::size_t start = 0; start < pages.size();) {
    run.clear();
    std::uint64_t end = pages[start].first;
    std::size_t next = start;
    for (; next < pages.size() && pages[next].first == end; ++next) {
      run.emplace_back(*pages[next].second);
      end += pages[next].second->size();
    }
    RETURN_IF_ERROR(check_io());
    RETURN_IF_ERROR(storage_call(storage_->write_gathered(pages[start].first, run)));
    start = next;
  }
  return {};
}

// Every writer of the unwritten pages holds the write-buffer lock, so they
// stay as listed here until it is released.
StorageResult<void> CachedPageFile::flush_write_buffer() {
  std::lock_guard lock(write_buffer_->mutex);
  // An owed write-out goes first, and its pages are then not written twice.
  if (sync_owed()) RETURN_IF_ERROR(settle_owed_sync());
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> buffered = take_write_buffer();
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages = buffered;
  if (unwritten_bytes_.load() != 0) {
    std::lock_guard unwritten(unwritten_mutex_);
    unwritten_.for_each([&](std::uint64_t offset, const SharedPageBuffer& image) { pages.emplace_back(offset, image); });
  }
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // On a failure every page stays pending: committed ones are still read
  // from memory.
  RETURN_IF_ERROR(write_runs(pages));
  if (unwritten_bytes_.load() != 0) {
    std::lock_guard unwritten(unwritten_mutex_);
    unwritten_.clear();
    unwritten_bytes_.store(0);
  }
  // The read cache's room is counted with the write buffer emptied.
  write_buffer_->cache.clear();
  write_buffer_bytes_.store(0);
  for (auto& [offset, buffer] : buffered) {
    if (!move_to_read_cache(offset, std::move(buffer), true)) break;
  }
  return {};
}

void CachedPageFile::publish_buffered() {
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages = take_write_buffer();
  write_buffer_->cache.clear();
  write_buffer_bytes_.store(0);
  {
    std::lock_guard unwritten(unwritten_mutex_);
    for (const auto& [offset, buffer] : pages) {
      if (SharedPageBuffer replaced = unwritten_.assign(offset, buffer)) unwritten_bytes_.fetch_sub(replaced->size());
      unwritten_bytes_.fetch_add(buffer->size());
    }
  }
  for (auto& [offset, buffer] : pages) {
    // Without room, no older image may stay cached in its place.
    if (!move_to_read_cache(offset, std::move(buffer), true)) invalidate_cached(offset, 0);
  }
}

StorageResult<void> CachedPageFile::publish_write_buffer() {
  bool over_budget = false;
  {
    std::lock_guard lock(write_buffer_->mutex);
    publish_buffered();
    over_budget = unwritten_bytes_.load() > max_write_buffer_bytes_;
  }
  if (!over_budget) return {};
  // Past the budget the pages go out now, as every commit's did before.
  return flush_write_buffer();
}

StorageResult<void> CachedPageFile::owe_write_out() {
  std::lock_guard lock(write_buffer_->mutex);
  RETURN_IF_ERROR(check_io());
  publish_buffered();
  std::unordered_set<const PageBuffer*> going_out;
  {
    std::lock_guard owing(owed_mutex_);
    if (writing_) {
      for (const auto& [offset, buffer] : *writing_) going_out.insert(buffer.get());
    }
    for (const auto& owed : queued_) {
      for (const auto& [offset, buffer] : owed) going_out.insert(buffer.get());
    }
  }
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages;
  {
    std::lock_guard unwritten(unwritten_mutex_);
    pages.reserve(unwritten_.size());
    unwritten_.for_each([&](std::uint64_t offset, const SharedPageBuffer& image) {
      if (!going_out.contains(image.get())) pages.emplace_back(offset, image);
    });
  }
  std::lock_guard owing(owed_mutex_);
  queued_.push_back(std::move(pages));
  sync_owed_.store(true);
  return {};
}

// A page published again since (by a write transaction that took it over)
// holds another image, which is still to go out.
void CachedPageFile::forget_written(const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>& written) {
  std::lock_guard unwritten(unwritten_mutex_);
  for (const auto& [offset, buffer] : written) {
    const SharedPageBuffer* found = unwritten_.find(offset);
    if (found == nullptr || *found != buffer) continue;
    unwritten_bytes_.fetch_sub(buffer->size());
    (void)unwritten_.take(offset);
  }
}

void CachedPageFile::cancel_pending_write(std::uint64_t offset) {
  ZELK_ASSERT_MSG(offset % page_size_ == 0, "offset % self.page_size == 0");
  std::lock_guard lock(write_buffer_->mutex);
  (void)take_unwritten(offset);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    ZELK_ASSERT_MSG(*removed != nullptr, "cancelling a page that is lent out");
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

}  // namespace zelk
