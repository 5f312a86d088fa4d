#include "zelk/src/tree_store/page_store/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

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

// Images of big pages (a big value's leaf) are mapped from the system on
// their own: they start as zeros that cost nothing until written, a page's
// unused tail never becomes resident, and the memory goes back to the system
// as soon as the image is freed.
constexpr std::size_t kMappedLength = 1 << 20;

bool is_mapped(std::size_t length) { return length >= kMappedLength; }

std::size_t mapped_bytes(std::size_t length) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

}  // namespace

PageBuffer* PageBuffer::allocate(std::size_t length) {
  void* block = nullptr;
  if (is_mapped(length)) {
    block = ::mmap(nullptr, mapped_bytes(kHeaderBytes + length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
  } else if (length == kPooledLength && !pool_gone && !pool.blocks.empty()) {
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
  if (is_mapped(length)) {
    ::munmap(buffer, mapped_bytes(kHeaderBytes + length));
    return;
  }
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

bool PageBuffer::made_zeroed(std::size_t length) { return is_mapped(length); }

SharedPageBuffer PageBuffer::zeroed(std::size_t length) { return zeroed_from(length, 0); }

SharedPageBuffer PageBuffer::zeroed_from(std::size_t length, std::size_t from) {
  SharedPageBuffer buffer = make(length);
  if (from < length && !made_zeroed(length)) std::memset(buffer->data() + from, 0, length - from);
  return buffer;
}

SharedPageBuffer PageBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  SharedPageBuffer buffer = make(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

}  // namespace zelk
