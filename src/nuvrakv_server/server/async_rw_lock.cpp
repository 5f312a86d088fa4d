/*
 * Admits readers together or one writer alone, and each unlock hands the lock on to queued waiters
 * in their order.
 */
#include "src/nuvrakv_server/server/async_rw_lock.h"

namespace nuvrakv::server {

bool AsyncRwLockCore::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (!grantable_shared()) return false;
  take(false);
  return true;
}

bool AsyncRwLockCore::try_lock() {
  std::lock_guard guard(mutex_);
  if (!grantable_exclusive()) return false;
  take(true);
  return true;
}

void AsyncRwLockCore::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

void AsyncRwLockCore::unlock_shared() {
  std::vector<Waiter> admitted;
  {
    std::lock_guard guard(mutex_);
    --readers_;
    admitted = admit_waiters();
  }
  // Outside the mutex, so a waiter that resumes here can use the lock without deadlocking.
  for (auto& w : admitted) w.completion.complete();
}

void AsyncRwLockCore::unlock() {
  std::vector<Waiter> admitted;
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    admitted = admit_waiters();
  }
  for (auto& w : admitted) w.completion.complete();
}

std::vector<AsyncRwLockCore::Waiter> AsyncRwLockCore::admit_waiters() {
  std::vector<Waiter> admitted;
  while (!waiters_.empty() && !writer_) {
    Waiter& front = waiters_.front();
    // A writer waits for the readers to leave, and what is queued behind it waits too: reader,
    // reader, writer, reader admits two.
    if (front.exclusive && readers_ > 0) break;
    take(front.exclusive);
    admitted.push_back(std::move(front));
    waiters_.pop_front();
  }
  return admitted;
}

}  // namespace nuvrakv::server
