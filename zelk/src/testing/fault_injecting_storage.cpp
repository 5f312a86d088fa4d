/*
 * Implements an in-memory file and a storage wrapper that fails calls on demand. An I/O call on
 * the wrapper goes through guarded, which has the FaultPlan count it and then either returns an
 * error or forwards it to the inner storage. The plan and the file each lock their own mutex, so a
 * test can arm faults or take a snapshot while a store is running.
 */
#include "zelk/src/testing/fault_injecting_storage.h"

#include <algorithm>

namespace zelk::testing {

std::vector<std::uint8_t> MemoryFile::snapshot() {
  std::lock_guard lock(mutex);
  return bytes;
}

IoResult<std::uint64_t> MemoryStorage::byte_length() const {
  std::lock_guard lock(file_->mutex);
  return file_->bytes.size();
}

IoResult<std::vector<std::uint8_t>> MemoryStorage::read_at(std::uint64_t offset, std::size_t length) const {
  std::lock_guard lock(file_->mutex);
  // A zero-length read succeeds even when the offset lies beyond the end.
  if (length == 0) return std::vector<std::uint8_t>{};
  // Subtracting after the offset check avoids a sum that could wrap. In a 100-byte file, offset 90
  // with length 20 fails because 10 < 20; there are no short reads.
  if (offset > file_->bytes.size() || file_->bytes.size() - offset < length) {
    return std::unexpected(IoError::unexpected_eof());
  }
  auto first = file_->bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

IoResult<void> MemoryStorage::resize(std::uint64_t length) {
  std::lock_guard lock(file_->mutex);
  file_->bytes.resize(length, 0);
  return {};
}

IoResult<void> MemoryStorage::sync(bool) {
  std::lock_guard lock(file_->mutex);
  // Both kinds of sync copy the whole image; until then writes and resizes leave `durable` as it
  // was.
  file_->durable = file_->bytes;
  ++file_->syncs;
  return {};
}

IoResult<void> MemoryStorage::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(file_->mutex);
  // An empty write returns before the growth step, so it never extends the file.
  if (data.empty()) return {};
  if (file_->bytes.size() < offset + data.size()) file_->bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), file_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

// The target is kept as an absolute call number: after 7 calls, n = 2 makes call 9 fail. A new
// target for the same operation replaces the old one. Pass n from 1 up, since 0 names a call
// already made.
void FaultPlan::fail_nth(StorageOp op, std::uint64_t n, bool and_after) {
  std::lock_guard lock(mutex_);
  auto i = static_cast<std::size_t>(op);
  fail_at_[i] = calls_[i] + n;
  and_after_[i] = and_after;
}

// Disarms the faults but keeps the counters, so calls() still gives the total and a later fail_nth
// counts on from there.
void FaultPlan::clear() {
  std::lock_guard lock(mutex_);
  fail_at_.fill(std::nullopt);
  and_after_.fill(false);
}

std::uint64_t FaultPlan::calls(StorageOp op) {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

bool FaultPlan::should_fail(StorageOp op) {
  std::lock_guard lock(mutex_);
  auto i = static_cast<std::size_t>(op);
  // The call is counted whether or not a fault is armed, so failed calls are part of calls() too.
  std::uint64_t call = ++calls_[i];
  if (!fail_at_[i]) return false;
  // Without and_after the target matches once; later calls have passed its number and succeed.
  return call == *fail_at_[i] || (and_after_[i] && call > *fail_at_[i]);
}

namespace {

// A failing call never reaches the inner storage, so a failed write changes no bytes and a failed
// sync leaves `durable` alone.
template <class T, class F>
IoResult<T> guarded(FaultPlan& plan, StorageOp op, F&& call) {
  if (plan.should_fail(op)) return std::unexpected(IoError::from_errno(plan.error_code));
  return call();
}

}  // namespace

IoResult<std::uint64_t> FaultInjectingStorage::byte_length() const {
  return guarded<std::uint64_t>(*plan_, StorageOp::Length, [&] { return inner_->byte_length(); });
}

IoResult<std::vector<std::uint8_t>> FaultInjectingStorage::read_at(std::uint64_t offset, std::size_t length) const {
  return guarded<std::vector<std::uint8_t>>(*plan_, StorageOp::Read, [&] { return inner_->read_at(offset, length); });
}

IoResult<void> FaultInjectingStorage::resize(std::uint64_t length) {
  return guarded<void>(*plan_, StorageOp::Resize, [&] { return inner_->resize(length); });
}

IoResult<void> FaultInjectingStorage::sync(bool eventual) {
  return guarded<void>(*plan_, StorageOp::Sync, [&] { return inner_->sync(eventual); });
}

IoResult<void> FaultInjectingStorage::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return guarded<void>(*plan_, StorageOp::Write, [&] { return inner_->write_at(offset, data); });
}

}  // namespace zelk::testing
