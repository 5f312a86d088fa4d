#include "zelk/src/tree_store/page_store/read_epoch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace zelk {

namespace {

// A thread's announcement: the epoch it entered its outermost guard at, or
// 0 outside any guard. One cache line each, so that readers on different
// threads never write the same line.
struct alignas(64) Record {
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> taken{false};
  Record* next = nullptr;
};

struct Retired {
  std::uint64_t epoch;
  SharedPageBuffer image;
};

// Retiring this many more images than stay blocked triggers a reclaim.
constexpr std::size_t kReclaimBatch = 64;

struct Domain {
  std::atomic<std::uint64_t> epoch{1};
  // Push-only list: records outlive their threads and are taken again.
  std::atomic<Record*> records{nullptr};
  std::mutex retired_lock;
  std::vector<Retired> retired;
  std::size_t reclaim_at = kReclaimBatch;
};

// Never destroyed: threads may retire or read past static destruction, and
// what stays retired at exit is still reachable from here.
Domain& domain() {
  static Domain* const d = new Domain;
  return *d;
}

Record* take_record() {
  Domain& d = domain();
  for (Record* r = d.records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new Record;
  r->taken.store(true, std::memory_order_relaxed);
  r->next = d.records.load(std::memory_order_relaxed);
  while (!d.records.compare_exchange_weak(r->next, r, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return r;
}

// Trivially destructible, so still usable while other thread-local
// destructors run; the releaser gives the record back at thread exit.
thread_local Record* my_record = nullptr;
thread_local std::uint32_t my_depth = 0;

struct Releaser {
  ~Releaser() {
    if (Record* r = std::exchange(my_record, nullptr)) {
      r->epoch.store(0, std::memory_order_release);
      r->taken.store(false, std::memory_order_release);
    }
  }
};
thread_local Releaser releaser;

}  // namespace

ReadEpoch::Guard::Guard() {
  if (my_depth++ != 0) return;
  if (my_record == nullptr) {
    my_record = take_record();
    (void)&releaser;  // constructs it, so that it runs at thread exit
  }
  // The announcement must be visible before any image pointer is loaded,
  // hence the fence. The release orders this thread's earlier guards before
  // a reclaim that reads the announcement.
  my_record->epoch.store(domain().epoch.load(std::memory_order_relaxed), std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

ReadEpoch::Guard::~Guard() {
  if (--my_depth != 0) return;
  my_record->epoch.store(0, std::memory_order_release);
}

void ReadEpoch::retire(SharedPageBuffer image) {
  if (!image) return;
  Domain& d = domain();
  // The caller has taken the image out of every place a reader finds it;
  // a guard that announces itself after this epoch cannot have found it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint64_t epoch = d.epoch.load(std::memory_order_relaxed);
  bool due;
  {
    std::lock_guard lock(d.retired_lock);
    d.retired.push_back({epoch, std::move(image)});
    due = d.retired.size() >= d.reclaim_at;
  }
  if (due) reclaim();
}

std::size_t ReadEpoch::reclaim() {
  Domain& d = domain();
  std::vector<Retired> freed;
  std::size_t kept;
  {
    std::lock_guard lock(d.retired_lock);
    // Guards announced from now on carry a later epoch than anything
    // retired so far.
    d.epoch.fetch_add(1, std::memory_order_seq_cst);
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (Record* r = d.records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      const std::uint64_t e = r->epoch.load(std::memory_order_seq_cst);
      if (e != 0) oldest = std::min(oldest, e);
    }
    auto blocked = std::partition(d.retired.begin(), d.retired.end(),
                                  [oldest](const Retired& r) { return r.epoch >= oldest; });
    freed.assign(std::make_move_iterator(blocked), std::make_move_iterator(d.retired.end()));
    d.retired.erase(blocked, d.retired.end());
    kept = d.retired.size();
    d.reclaim_at = kept + kReclaimBatch;
  }
  return kept;
}

}  // namespace zelk
