#include "src/nuvrakv_server/async/async_rw_lock.h"

namespace nuvrakv::async {

// One read-modify-write, not a loop of them under contention: a reader
// counts itself first and, refused, leaves as any reader does, admitting a
// writer that waits for it (never inside async_lock, whose queue is then
// empty and so not marked).
bool AsyncRwLockCore::try_lock_shared() {
  const std::uint64_t before = state_.fetch_add(1, std::memory_order_acquire);
  if ((before & (kWriter | kQueued)) == 0) return true;
  unlock_shared();
  return false;
}

bool AsyncRwLockCore::try_lock() {
  std::uint64_t free = 0;
  return state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
}

void AsyncRwLockCore::unlock_shared() {
  const std::uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
  // Only the last reader's release can let the waiter at the front (a writer) in.
  if ((before & kQueued) && (before & kReaders) == 1) admit_after_release();
}

void AsyncRwLockCore::unlock() {
  const std::uint64_t before = state_.fetch_and(~kWriter, std::memory_order_acq_rel);
  if (before & kQueued) admit_after_release();
}

void AsyncRwLockCore::admit_after_release() {
  std::vector<Waiter> admitted;
  {
    std::lock_guard guard(mutex_);
    admitted = admit_waiters();
  }
  for (auto& w : admitted) w.completion.complete();
}

// With `kQueued` set no one takes the lock outside the mutex, so the state
// can only lose holders meanwhile.
std::vector<AsyncRwLockCore::Waiter> AsyncRwLockCore::admit_waiters() {
  std::vector<Waiter> admitted;
  while (!waiters_.empty()) {
    Waiter& front = waiters_.front();
    if (front.exclusive) {
      std::uint64_t free = kQueued;
      if (!state_.compare_exchange_strong(free, kQueued | kWriter, std::memory_order_acquire)) break;
    } else {
      if (state_.load(std::memory_order_acquire) & kWriter) break;
      state_.fetch_add(1, std::memory_order_acquire);
    }
    admitted.push_back(std::move(front));
    waiters_.pop_front();
    if (admitted.back().exclusive) break;
  }
  if (waiters_.empty()) state_.fetch_and(~kQueued, std::memory_order_release);
  return admitted;
}

}  // namespace nuvrakv::async
