#include "zelk/src/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zelk/src/tree_store/page_store/read_epoch.h"

namespace zelk {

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

StorageResult<void> CachedPageFile::flush(bool eventual) {
  RETURN_IF_ERROR(flush_write_buffer());
  return sync(eventual);
}

// While a sync is owed nothing was written since the owed write-out (every
// write makes it first), so the owed sync covers this one.
StorageResult<void> CachedPageFile::sync(bool eventual) {
  if (sync_owed_.load()) return settle_owed_sync();
  return sync_file(eventual);
}

StorageResult<void> CachedPageFile::sync_file(bool eventual) {
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->sync(eventual));
}

// Owing is set by the one writer alone, which waits here for write-outs
// under way on another thread rather than writing beside them.
StorageResult<void> CachedPageFile::settle_owed_sync() {
  if (!sync_owed_.load()) return check_io();
  std::lock_guard lock(sync_mutex_);
  for (;;) {
    std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages;
    {
      std::lock_guard owing(owed_mutex_);
      if (queued_.empty()) {
        sync_owed_.store(false);
        return check_io();
      }
      pages = std::move(queued_.front());
      queued_.pop_front();
    }
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!pages.empty() && pages.front().first == 0) std::rotate(pages.begin(), pages.begin() + 1, pages.end());
    auto writing = std::make_shared<const std::vector<std::pair<std::uint64_t, SharedPageBuffer>>>(std::move(pages));
    {
      std::lock_guard owing(owed_mutex_);
      writing_ = writing;
    }
    auto settled = write_runs(*writing);
    if (settled) settled = sync_file(false);
    // After a failure, which is sticky, the pages stay unwritten and are
    // read from memory, and nothing owed behind goes out.
    if (settled) forget_written(*writing);
    std::lock_guard owing(owed_mutex_);
    writing_.reset();
    if (!settled) {
      queued_.clear();
      sync_owed_.store(false);
      return settled;
    }
  }
}

StorageResult<void> CachedPageFile::resize(std::uint64_t length) {
  RETURN_IF_ERROR(settle_owed_sync());
  clear_read_cache();
  {
    std::lock_guard unwritten(unwritten_mutex_);
    unwritten_.erase_if([&](std::uint64_t offset, const SharedPageBuffer& image) {
      if (offset + image->size() <= length) return false;
      unwritten_bytes_.fetch_sub(image->size());
      return true;
    });
  }
  RETURN_IF_ERROR(check_io());
  return storage_call(storage_->resize(length));
}

StorageResult<void> CachedPageFile::grow(std::uint64_t length) {
  RETURN_IF_ERROR(settle_owed_sync());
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
