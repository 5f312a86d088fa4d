#include "zelk/src/tree_store/page_store/page_buffer.h"

#include <cstring>
#include <new>
#include <vector>

namespace zelk {

namespace {

// Images of one page of the engine's page size come and go at every commit
// and every read miss. Each thread keeps a few of their allocations for
// reuse, which spares the allocator's slow path for blocks of this size and
// the page faults of memory it hands back to the system and takes again.
constexpr std::size_t kPooledLength = 4096;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every image goes back to the allocator, so that a
// read through a released image is caught.
constexpr std::size_t kPooledPerThread = 0;
#else
constexpr std::size_t kPooledPerThread = 256;
#endif

struct Pool {
  std::vector<void*> blocks;
  ~Pool();
};

// Trivially destructible, so still readable after the pool's destructor ran
// at thread exit (a buffer released later goes straight to the allocator).
thread_local bool pool_gone = false;
thread_local Pool pool;

Pool::~Pool() {
  pool_gone = true;
  for (void* block : blocks) ::operator delete(block);
}

}  // namespace

PageBuffer* PageBuffer::allocate(std::size_t length) {
  void* block = nullptr;
  if (length == kPooledLength && !pool_gone && !pool.blocks.empty()) {
    block = pool.blocks.back();
    pool.blocks.pop_back();
  } else {
    block = ::operator new(kHeaderBytes + length);
  }
  return new (block) PageBuffer(length);
}

void PageBuffer::deallocate(PageBuffer* buffer) {
  const std::size_t length = buffer->length_;
  buffer->~PageBuffer();
  if (length == kPooledLength && !pool_gone && pool.blocks.size() < kPooledPerThread) {
    pool.blocks.push_back(buffer);
    return;
  }
  ::operator delete(buffer);
}

SharedPageBuffer PageBuffer::make(std::size_t length) { return SharedPageBuffer(allocate(length)); }

SharedPageBuffer PageBuffer::share(const PageBuffer& image) {
  image.refs_.fetch_add(1, std::memory_order_relaxed);
  return SharedPageBuffer(const_cast<PageBuffer*>(&image));
}

SharedPageBuffer PageBuffer::zeroed(std::size_t length) {
  SharedPageBuffer buffer = make(length);
  if (length != 0) std::memset(buffer->data(), 0, length);
  return buffer;
}

SharedPageBuffer PageBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  SharedPageBuffer buffer = make(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

}  // namespace zelk
