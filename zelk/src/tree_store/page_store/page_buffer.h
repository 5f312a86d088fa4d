#pragma once

// Page images in memory. One allocation holds a reference count, the length
// and the bytes, so that a reader reaches a cached page's bytes in one hop
// from the cache's table. SharedPageBuffer is the counted reference: the
// read cache and any number of readers share one image; a writable page
// handle holds its image alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace zelk {

class SharedPageBuffer;

// Invariant: bytes() has exactly size() bytes; only a holder of the one
// reference writes them.
class PageBuffer {
 public:
  // Uninitialised bytes, for a caller that writes every one of them.
  static SharedPageBuffer make(std::size_t length);
  static SharedPageBuffer zeroed(std::size_t length);
  // Bytes [from, length) are zero; the caller writes the ones before.
  static SharedPageBuffer zeroed_from(std::size_t length, std::size_t from);
  // Whether make(length) hands out zeros (the image of a big page).
  static bool made_zeroed(std::size_t length);
  static SharedPageBuffer copy_of(std::span<const std::uint8_t> bytes);

  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this) + kHeaderBytes; }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this) + kHeaderBytes; }
  std::size_t size() const { return length_; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + length_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + length_; }
  operator std::span<const std::uint8_t>() const { return {data(), length_}; }
  operator std::span<std::uint8_t>() { return {data(), length_}; }

  // Set by readers that find the image without the cache's lock, for the
  // cache's second-chance eviction: a plain load first, so that a hot
  // image's line is not written again and again.
  void mark_read() const {
    if (!recently_read_.load(std::memory_order_relaxed)) recently_read_.store(true, std::memory_order_relaxed);
  }
  bool take_recently_read() { return recently_read_.exchange(false, std::memory_order_relaxed); }
  // One more counted reference to an image that something else keeps alive.
  static SharedPageBuffer share(const PageBuffer& image);

 private:
  friend class SharedPageBuffer;
  // The bytes start here, 16-byte aligned as the allocation is.
  static constexpr std::size_t kHeaderBytes = 16;

  explicit PageBuffer(std::size_t length) : length_(length) {}
  static PageBuffer* allocate(std::size_t length);
  static void deallocate(PageBuffer* buffer);

  mutable std::atomic<std::uint32_t> refs_{1};
  mutable std::atomic<bool> recently_read_{false};
  std::uint64_t length_;
};

static_assert(sizeof(PageBuffer) <= 16, "the header fits before the bytes");

// A counted reference to a PageBuffer, or none.
class SharedPageBuffer {
 public:
  SharedPageBuffer() = default;
  SharedPageBuffer(std::nullptr_t) {}
  SharedPageBuffer(const SharedPageBuffer& other) : buffer_(other.buffer_) {
    if (buffer_) buffer_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPageBuffer(SharedPageBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  SharedPageBuffer& operator=(SharedPageBuffer other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~SharedPageBuffer() { reset(); }

  void reset() {
    if (PageBuffer* gone = std::exchange(buffer_, nullptr)) {
      if (gone->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) PageBuffer::deallocate(gone);
    }
  }
  PageBuffer& operator*() const { return *buffer_; }
  PageBuffer* operator->() const { return buffer_; }
  PageBuffer* get() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  // The holders of the image, this one included; 0 for none.
  std::uint32_t use_count() const { return buffer_ ? buffer_->refs_.load(std::memory_order_acquire) : 0; }

  friend bool operator==(const SharedPageBuffer& a, const SharedPageBuffer& b) { return a.buffer_ == b.buffer_; }
  friend bool operator==(const SharedPageBuffer& a, std::nullptr_t) { return a.buffer_ == nullptr; }

 private:
  friend class PageBuffer;
  explicit SharedPageBuffer(PageBuffer* adopted) : buffer_(adopted) {}

  PageBuffer* buffer_ = nullptr;
};

}  // namespace zelk
