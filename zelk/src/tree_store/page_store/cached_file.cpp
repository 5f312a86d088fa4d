#include "zelk/src/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <cstring>
#include <string>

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
                               std::uint64_t max_read_cache_bytes, std::uint64_t max_write_buffer_bytes)
    : storage_(std::move(storage)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      write_buffer_(std::make_shared<WriteBuffer>()) {}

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

StorageResult<SharedPageBuffer> CachedPageFile::read_from_file(std::uint64_t offset, std::size_t length) {
  RETURN_IF_ERROR(check_io());
  SharedPageBuffer buffer = PageBuffer::make(length);
  RETURN_IF_ERROR(storage_call(storage_->read_into(offset, *buffer)));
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
  Stripe& stripe = stripe_for(offset);
  {
    std::shared_lock lock(stripe.lock);
    if (const SharedPageBuffer* cached = stripe.cache.get(offset)) {
      RETURN_IF_ERROR(check_length(offset, length, **cached));
      return *cached;
    }
  }
  ASSIGN_OR_RETURN(SharedPageBuffer buffer, read_from_file(offset, length));
  if (check) RETURN_IF_ERROR(check->check(*buffer));
  const std::uint64_t before = read_cache_bytes_.fetch_add(length);
  std::lock_guard lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, buffer)) read_cache_bytes_.fetch_sub((*replaced)->size());
  if (before + length > max_read_cache_bytes_) {
    std::uint64_t evicted = 0;
    while (evicted < length) {
      auto victim = stripe.cache.pop_victim();
      if (!victim) break;
      evicted += victim->second->size();
    }
    read_cache_bytes_.fetch_sub(evicted);
  }
  return buffer;
}

bool CachedPageFile::move_to_read_cache(std::uint64_t offset, SharedPageBuffer buffer) {
  const std::uint64_t length = buffer->size();
  const std::uint64_t before = read_cache_bytes_.fetch_add(length);
  if (before + length > max_read_cache_bytes_) {
    read_cache_bytes_.fetch_sub(length);
    return false;
  }
  Stripe& stripe = stripe_for(offset);
  std::lock_guard stripe_lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, std::move(buffer))) read_cache_bytes_.fetch_sub((*replaced)->size());
  return true;
}

// Writes buffered pages out early until `wanted` bytes are freed; pages lent
// out are skipped. A page written out stays readable from the read cache:
// the transaction that wrote it is likely to change it again. Write-buffer
// lock held.
StorageResult<void> CachedPageFile::evict_write_buffer(std::size_t wanted) {
  auto& cache = write_buffer_->cache;
  std::uint64_t evicted = 0;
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
      auto written = check_io();
      if (written) written = storage_call(storage_->write_at(victim->first, *victim->second));
      if (!written) {
        cache.insert(victim->first, std::move(victim->second));
        return written;
      }
      const std::uint64_t length = victim->second->size();
      write_buffer_bytes_.fetch_sub(length);
      evicted += length;
      move_to_read_cache(victim->first, std::move(victim->second));
      wrote = true;
    }
    if (!wrote || evicted >= wanted) return {};
  }
}

StorageResult<PageMutRef> CachedPageFile::write_page(std::uint64_t offset, std::size_t length, bool overwrite,
                                                     std::size_t written_by_caller) {
  ZELK_ASSERT_MSG(offset % page_size_ == 0, "offset % self.page_size == 0");
  std::lock_guard lock(write_buffer_->mutex);
  auto& buffered = write_buffer_->cache;
  SharedPageBuffer cached;
  {
    Stripe& stripe = stripe_for(offset);
    std::lock_guard stripe_lock(stripe.lock);
    if (auto removed = stripe.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*removed)->size());
      // Only a damaged file can put an image of another length at this
      // offset (two page ids of different orders); it is not reused.
      if ((*removed)->size() == length) cached = std::move(*removed);
    }
  }
  if (SharedPageBuffer* entry = buffered.get_mut(offset)) {
    // A page lent out, or still read through another handle, is reached a
    // second time by one tree change: only a damaged tree does that.
    if (*entry == nullptr || entry->use_count() > 1) return std::unexpected(reached_twice(offset));
    return PageMutRef(write_buffer_, std::move(*entry), offset);
  }
  const std::uint64_t before = write_buffer_bytes_.fetch_add(length);
  auto uncharge = [&](StorageFailure failure) {
    write_buffer_bytes_.fetch_sub(length);
    return std::unexpected(std::move(failure));
  };
  if (length != 0 && before + length > max_write_buffer_bytes_) {
    if (auto evicted = evict_write_buffer(length); !evicted) return uncharge(std::move(evicted).error());
  }
  SharedPageBuffer buffer;
  if (cached) {
    // A reader may still hold the cached image; it keeps its own copy.
    buffer = cached.use_count() == 1 ? std::move(cached) : PageBuffer::copy_of(*cached);
  } else if (!overwrite) {
    auto read = read_from_file(offset, length);
    if (!read) return uncharge(std::move(read).error());
    buffer = std::move(*read);
  } else {
    buffer = PageBuffer::make(length);
    const std::size_t filled = std::min(written_by_caller, length);
    std::memset(buffer->data() + filled, 0, length - filled);
  }
  ZELK_ASSERT_MSG(!buffered.insert(offset, nullptr).has_value(), "write-buffer entry is new");
  buffered.get_mut(offset);
  return PageMutRef(write_buffer_, std::move(buffer), offset);
}

// Pages go out in file order, each run of neighbouring pages as one write.
StorageResult<void> CachedPageFile::flush_write_buffer() {
  std::lock_guard lock(write_buffer_->mutex);
  std::vector<std::pair<std::uint64_t, SharedPageBuffer>> pages;
  pages.reserve(write_buffer_->cache.size());
  write_buffer_->cache.for_each([&](std::uint64_t offset, SharedPageBuffer& buffer) {
    ZELK_ASSERT_MSG(buffer != nullptr, "flushing a page that is lent out");
    pages.emplace_back(offset, buffer);
  });
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
  for (auto& [offset, buffer] : pages) {
    if (!move_to_read_cache(offset, std::move(buffer))) break;
  }
  write_buffer_bytes_.store(0);
  write_buffer_->cache.clear();
  return {};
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
  if (auto removed = stripe.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
}

void CachedPageFile::cancel_pending_write(std::uint64_t offset) {
  ZELK_ASSERT_MSG(offset % page_size_ == 0, "offset % self.page_size == 0");
  std::lock_guard lock(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    ZELK_ASSERT_MSG(*removed != nullptr, "cancelling a page that is lent out");
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

void CachedPageFile::clear_read_cache() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.lock);
    while (auto victim = stripe.cache.pop_victim()) read_cache_bytes_.fetch_sub(victim->second->size());
  }
}

}  // namespace zelk
