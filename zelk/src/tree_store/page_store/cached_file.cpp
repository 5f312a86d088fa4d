#include "zelk/src/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <cstring>
#include <string>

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

CachedPageFile::CachedPageFile(std::unique_ptr<RawStorage> storage, std::uint64_t page_size,
                               std::uint64_t max_read_cache_bytes, std::uint64_t max_write_buffer_bytes,
                               WriteBudget write_budget)
    : storage_(std::move(storage)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      write_budget_(write_budget),
      index_(page_size),
      write_buffer_(std::make_shared<WriteBuffer>()) {}

bool CachedPageFile::write_buffer_over(std::uint64_t buffered) const {
  if (buffered <= max_write_buffer_bytes_) return false;
  if (write_budget_ == WriteBudget::Own) return true;
  return buffered + read_cache_bytes_.load() > max_write_buffer_bytes_ + max_read_cache_bytes_;
}

std::uint64_t CachedPageFile::read_cache_budget() const {
  if (write_budget_ == WriteBudget::Own) return max_read_cache_bytes_;
  const std::uint64_t buffered = write_buffer_bytes_.load();
  const std::uint64_t borrowed = buffered > max_write_buffer_bytes_ ? buffered - max_write_buffer_bytes_ : 0;
  return borrowed >= max_read_cache_bytes_ ? 0 : max_read_cache_bytes_ - borrowed;
}

StorageResult<void> CachedPageFile::check_io() const {
  if (io_failed_.load()) return std::unexpected(StorageFailure::previous_io());
  return {};
}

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

// Pages of a sound file never overlap, so a cached image of another length
// means two page ids of different orders at one offset: a damaged file.
StorageResult<void> CachedPageFile::check_length(std::uint64_t offset, std::size_t length, const PageBuffer& image) {
  if (image.size() == length) return {};
  return std::unexpected(StorageFailure::corrupted("page at offset " + std::to_string(offset) + " read with length " +
                                                   std::to_string(length) + " but cached with length " +
                                                   std::to_string(image.size())));
}

StorageFailure CachedPageFile::reached_twice(std::uint64_t offset) {
  return StorageFailure::corrupted("page at offset " + std::to_string(offset) +
                                   " is reached again while it is being written");
}

// Committed pages are read on after a failure: one not yet written stays in
// memory until a flush succeeds (and is found there first), and a failed
// write or sync touched no other page a committed state reaches, so readers
// keep their answers while writes fail.
StorageResult<SharedPageBuffer> CachedPageFile::read_from_file(std::uint64_t offset, std::size_t length,
                                                               bool committed) {
  if (!committed) RETURN_IF_ERROR(check_io());
  SharedPageBuffer buffer = PageBuffer::make(length);
  if (PageBuffer::made_zeroed(length)) {
    RETURN_IF_ERROR(storage_call(storage_->read_into_zeroed(offset, *buffer)));
  } else {
    RETURN_IF_ERROR(storage_call(storage_->read_into(offset, *buffer)));
  }
  return buffer;
}

StorageResult<SharedPageBuffer> CachedPageFile::read(std::uint64_t offset, std::size_t length, ReadHint hint,
                                                     const PageCheck* check) {
  if (hint == ReadHint::MaybeUncommitted) {
    std::lock_guard lock(write_buffer_->mutex);
    if (const SharedPageBuffer* buffered = write_buffer_->cache.get(offset)) {
      // Only a damaged tree reaches a page again while it is being written.
      if (*buffered == nullptr) return std::unexpected(reached_twice(offset));
      RETURN_IF_ERROR(check_length(offset, length, **buffered));
      return *buffered;
    }
  }
  {
    ReadEpoch::Guard guard;
    if (const PageBuffer* image = index_.find(offset)) {
      RETURN_IF_ERROR(check_length(offset, length, *image));
      image->mark_read();
      return PageBuffer::share(*image);
    }
  }
  const bool committed = hint == ReadHint::Committed;
  Stripe& stripe = stripe_for(offset);
  {
    std::shared_lock lock(stripe.lock);
    if (const SharedPageBuffer* cached = stripe.cache.get(offset)) {
      RETURN_IF_ERROR(check_length(offset, length, **cached));
      // A committed reader reaching a page written out early shows that it
      // is committed now (or the tree is damaged: the write path then
      // copies the image before changing it).
      if (committed) index_.set(offset, cached->get());
      return *cached;
    }
  }
  // A committed page not yet written is newer than the file's bytes; it is
  // committed, so published whatever the hint.
  SharedPageBuffer unwritten = find_unwritten(offset);
  if (unwritten) RETURN_IF_ERROR(check_length(offset, length, *unwritten));
  SharedPageBuffer buffer = std::move(unwritten);
  const bool from_file = buffer == nullptr;
  if (from_file) {
    ASSIGN_OR_RETURN(buffer, read_from_file(offset, length, committed));
    if (check) RETURN_IF_ERROR(check->check(*buffer));
  }
  const std::uint64_t before = read_cache_bytes_.fetch_add(length);
  std::lock_guard lock(stripe.lock);
  keep_in_read_cache(stripe, offset, buffer, committed || !from_file);
  if (before + length > read_cache_budget()) evict_read_cache(stripe, length);
  return buffer;
}

StorageResult<const PageBuffer*> CachedPageFile::read_committed(std::uint64_t offset, std::size_t length,
                                                                const PageCheck* check,
                                                                std::pair<std::uint32_t, std::uint32_t> will_read) {
  if (const PageBuffer* image = index_.find(offset)) {
    for (std::uint64_t at = will_read.first; at < will_read.second && at < length; at += 64) {
      __builtin_prefetch(image->data() + at);
    }
    RETURN_IF_ERROR(check_length(offset, length, *image));
    image->mark_read();
    return image;
  }
  // Published by the read, so kept by the cache or, once evicted, retired.
  ASSIGN_OR_RETURN(const SharedPageBuffer buffer, read(offset, length, ReadHint::Committed, check));
  return buffer.get();
}

void CachedPageFile::prefetch(std::uint64_t offset, std::size_t length) const {
  ReadEpoch::Guard guard;
  const PageBuffer* image = index_.find(offset);
  if (image == nullptr) return;
  for (std::size_t at = 0; at < length; at += 64) __builtin_prefetch(image->data() + at);
}

void CachedPageFile::let_go(std::uint64_t offset, SharedPageBuffer image) {
  if (index_.find(offset) != image.get()) return;
  index_.clear(offset);
  ReadEpoch::retire(std::move(image));
}

void CachedPageFile::keep_in_read_cache(Stripe& stripe, std::uint64_t offset, SharedPageBuffer buffer, bool published) {
  PageBuffer* image = buffer.get();
  if (auto replaced = stripe.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub((*replaced)->size());
    let_go(offset, std::move(*replaced));
  }
  if (published) index_.set(offset, image);
}

std::optional<SharedPageBuffer> CachedPageFile::take_from_read_cache(Stripe& stripe, std::uint64_t offset,
                                                                     bool& published) {
  published = false;
  auto removed = stripe.cache.remove(offset);
  if (!removed) return removed;
  published = index_.find(offset) == removed->get();
  if (published) index_.clear(offset);
  read_cache_bytes_.fetch_sub((*removed)->size());
  return removed;
}

// Second chance for images that readers without the lock marked.
void CachedPageFile::evict_read_cache(Stripe& stripe, std::uint64_t wanted) {
  std::uint64_t evicted = 0;
  std::size_t spared = 0;
  while (evicted < wanted) {
    auto victim = stripe.cache.pop_victim();
    if (!victim) break;
    if (victim->second->take_recently_read() && spared++ < stripe.cache.size()) {
      stripe.cache.insert(victim->first, std::move(victim->second));
      continue;
    }
    evicted += victim->second->size();
    let_go(victim->first, std::move(victim->second));
  }
  read_cache_bytes_.fetch_sub(evicted);
}

bool CachedPageFile::move_to_read_cache(std::uint64_t offset, SharedPageBuffer buffer, bool published) {
  const std::uint64_t length = buffer->size();
  const std::uint64_t before = read_cache_bytes_.fetch_add(length);
  if (before + length > read_cache_budget()) {
    read_cache_bytes_.fetch_sub(length);
    return false;
  }
  Stripe& stripe = stripe_for(offset);
  std::lock_guard stripe_lock(stripe.lock);
  keep_in_read_cache(stripe, offset, std::move(buffer), published);
  return true;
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
      auto written = check_io();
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
  if (SharedPageBuffer* entry = buffered.get_mut(offset)) {
    // A page lent out, or still read through another handle, is reached a
    // second time by one tree change: only a damaged tree does that.
    if (*entry == nullptr || entry->use_count() > 1) return std::unexpected(reached_twice(offset));
    RETURN_IF_ERROR(check_length(offset, length, **entry));
    return PageMutRef(write_buffer_, std::move(*entry), offset);
  }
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
  auto found = unwritten_.find(offset);
  return found == unwritten_.end() ? nullptr : found->second;
}

SharedPageBuffer CachedPageFile::take_unwritten(std::uint64_t offset) {
  if (unwritten_bytes_.load() == 0) return nullptr;
  std::lock_guard lock(unwritten_mutex_);
  auto found = unwritten_.find(offset);
  if (found == unwritten_.end()) return nullptr;
  SharedPageBuffer taken = std::move(found->second);
  unwritten_.erase(found);
  unwritten_bytes_.fetch_sub(taken->size());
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
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> buffered = take_write_buffer();
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages = buffered;
  if (unwritten_bytes_.load() != 0) {
    std::lock_guard unwritten(unwritten_mutex_);
    pages.insert(pages.end(), unwritten_.begin(), unwritten_.end());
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

StorageResult<void> CachedPageFile::publish_write_buffer() {
  bool over_budget = false;
  {
    std::lock_guard lock(write_buffer_->mutex);
    std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages = take_write_buffer();
    write_buffer_->cache.clear();
    write_buffer_bytes_.store(0);
    {
      std::lock_guard unwritten(unwritten_mutex_);
      for (const auto& [offset, buffer] : pages) {
        auto [at, added] = unwritten_.try_emplace(offset, buffer);
        if (!added) {
          unwritten_bytes_.fetch_sub(at->second->size());
          at->second = buffer;
        }
        unwritten_bytes_.fetch_add(buffer->size());
      }
    }
    for (auto& [offset, buffer] : pages) {
      // Without room, no older image may stay cached in its place.
      if (!move_to_read_cache(offset, std::move(buffer), true)) invalidate_cached(offset, 0);
    }
    over_budget = unwritten_bytes_.load() > max_write_buffer_bytes_;
  }
  if (!over_budget) return {};
  // Past the budget the pages go out now, as every commit's did before.
  return flush_write_buffer();
}

StorageResult<void> CachedPageFile::flush(bool eventual) {
  RETURN_IF_ERROR(flush_write_buffer());
  return sync(eventual);
}

StorageResult<void> CachedPageFile::sync(bool eventual) {
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->sync(eventual));
}

StorageResult<void> CachedPageFile::resize(std::uint64_t length) {
  clear_read_cache();
  {
    std::lock_guard unwritten(unwritten_mutex_);
    std::erase_if(unwritten_, [&](const auto& entry) {
      if (entry.first + entry.second->size() <= length) return false;
      unwritten_bytes_.fetch_sub(entry.second->size());
      return true;
    });
  }
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->resize(length));
}

StorageResult<void> CachedPageFile::grow(std::uint64_t length) {
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->resize(length));
}

StorageResult<std::uint64_t> CachedPageFile::raw_file_len() {
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->byte_length());
}

StorageResult<std::vector<std::uint8_t>> CachedPageFile::read_direct(std::uint64_t offset, std::size_t length) {
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->read_at(offset, length));
}

void CachedPageFile::invalidate_cached(std::uint64_t offset, std::size_t length) {
  Stripe& stripe = stripe_for(offset);
  std::lock_guard lock(stripe.lock);
  bool published;
  auto removed = take_from_read_cache(stripe, offset, published);
  if (removed && published) ReadEpoch::retire(std::move(*removed));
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

void CachedPageFile::clear_read_cache() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.lock);
    while (auto victim = stripe.cache.pop_victim()) {
      read_cache_bytes_.fetch_sub(victim->second->size());
      let_go(victim->first, std::move(victim->second));
    }
  }
}

}  // namespace zelk
