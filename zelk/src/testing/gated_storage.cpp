/*
 * Holds a sync at a gate until the test opens it. The gate and the waiting flag share one mutex
 * and condition variable, while writes and resizes bypass both and only raise a counter.
 */
#include "zelk/src/testing/gated_storage.h"

namespace zelk::testing {

IoResult<void> GatedStorage::resize(std::uint64_t length) {
  writes.fetch_add(1);
  return inner_.resize(length);
}

IoResult<void> GatedStorage::sync(bool eventual) {
  std::unique_lock lock(mutex_);
  in_sync_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  in_sync_ = false;
  return inner_.sync(eventual);
}

IoResult<void> GatedStorage::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  writes.fetch_add(1);
  return inner_.write_at(offset, data);
}

void GatedStorage::set_open(bool open) {
  std::lock_guard lock(mutex_);
  open_ = open;
  changed_.notify_all();
}

bool GatedStorage::in_sync() {
  std::lock_guard lock(mutex_);
  return in_sync_;
}

// Close the gate first: with it open, sync sets and clears in_sync_ without releasing the mutex,
// so this wait can miss it.
void GatedStorage::wait_for_sync() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return in_sync_; });
}

}  // namespace zelk::testing
