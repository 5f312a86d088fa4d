/*
 * Models a disk whose recent writes can be lost. Writes and resizes change current_ at once and
 * queue in pending_; a sync replays the queue into disk_, and lose_power instead draws a fate for
 * each queued operation. Either tripped_ or lost_image_ being set makes the I/O calls fail. The
 * public methods take the mutex, and the private helpers rely on that.
 */
#include "zelk/src/testing/power_loss_storage.h"

#include <algorithm>
#include <cerrno>

namespace zelk::testing {

namespace {

IoError power_is_off() { return IoError::from_errno(EIO); }

}  // namespace

PowerLossFile::PowerLossFile(std::vector<std::uint8_t> disk) : disk_(std::move(disk)), current_(disk_) {}

// The target is an absolute event number: after 10 events, n = 3 picks event 13. Because the test
// is >=, n = 0 acts like 1.
void PowerLossFile::lose_power_at(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  lose_at_ = events_ + n;
}

bool PowerLossFile::power_lost() {
  std::lock_guard lock(mutex_);
  return tripped_ || lost_image_.has_value();
}

std::vector<std::uint8_t> PowerLossFile::contents() {
  std::lock_guard lock(mutex_);
  return current_;
}

std::uint64_t PowerLossFile::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

// Only sync and non-empty writes come here, so a resize never triggers the loss. Once set,
// tripped_ stays set.
bool PowerLossFile::power_goes_now() {
  ++events_;
  if (lose_at_ && events_ >= *lose_at_) tripped_ = true;
  return tripped_;
}

// `length` is how much of a write arrives and must not exceed its size; for a resize it is
// ignored. A 1000-byte write to an empty image with length 512 leaves 1000 bytes, the last 488 of
// them zero.
void PowerLossFile::apply(std::vector<std::uint8_t>& image, const Pending& op, std::size_t length) {
  if (op.resize_to) {
    image.resize(*op.resize_to, 0);
    return;
  }
  // A torn write that extends the file still extends it by its whole length
  // (the file system records the size, not the sectors): the rest reads zero.
  if (length == 0) return;
  if (image.size() < op.offset + op.bytes.size()) image.resize(op.offset + op.bytes.size(), 0);
  std::copy_n(op.bytes.begin(), length, image.begin() + static_cast<std::ptrdiff_t>(op.offset));
}

const std::vector<std::uint8_t>& PowerLossFile::lose_power(std::mt19937_64& rng, PowerLossReport* report) {
  std::lock_guard lock(mutex_);
  // The loss is decided once: a later call returns the same image, draws nothing from `rng` and
  // leaves `report` unfilled.
  if (lost_image_) return *lost_image_;
  PowerLossReport counts;
  // The disk image is moved out and current_ cleared, so contents() is empty from here on.
  std::vector<std::uint8_t> image = std::move(disk_);
  current_.clear();
  // Fates are drawn one by one in queue order, so a later write can survive although an earlier
  // one was dropped.
  for (const Pending& op : pending_) {
    const std::uint64_t fate = std::uniform_int_distribution<std::uint64_t>(0, 2)(rng);
    // Rounds up to whole sectors: 1300 bytes make 3. A resize counts as 0, so like a write of one
    // sector it cannot tear and is dropped on two of the three fates.
    const std::uint64_t sectors = op.resize_to ? 0 : (op.bytes.size() + kSectorBytes - 1) / kSectorBytes;
    if (fate == 0) {
      ++counts.kept;
      apply(image, op, op.bytes.size());
    } else if (fate == 1 || sectors < 2) {
      ++counts.dropped;
    } else {
      ++counts.torn;
      // At least one sector arrives and at least the last is missing. For 1300 bytes, keep is 1 or
      // 2, and 2 * 512 = 1024 stays within the data.
      const std::uint64_t keep = std::uniform_int_distribution<std::uint64_t>(1, sectors - 1)(rng);
      apply(image, op, static_cast<std::size_t>(keep * kSectorBytes));
    }
  }
  if (report) *report = counts;
  pending_.clear();
  tripped_ = true;
  lost_image_ = std::move(image);
  return *lost_image_;
}

IoResult<std::uint64_t> PowerLossFile::byte_length() {
  std::lock_guard lock(mutex_);
  if (tripped_ || lost_image_) return std::unexpected(power_is_off());
  return current_.size();
}

IoResult<std::vector<std::uint8_t>> PowerLossFile::read_at(std::uint64_t offset, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (tripped_ || lost_image_) return std::unexpected(power_is_off());
  if (length == 0) return std::vector<std::uint8_t>{};
  if (offset > current_.size() || current_.size() - offset < length) {
    return std::unexpected(IoError::unexpected_eof());
  }
  auto first = current_.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

IoResult<void> PowerLossFile::resize(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  if (tripped_ || lost_image_) return std::unexpected(power_is_off());
  Pending op{0, {}, length};
  apply(current_, op, 0);
  pending_.push_back(std::move(op));
  return {};
}

IoResult<void> PowerLossFile::sync() {
  std::lock_guard lock(mutex_);
  // A sync that trips the loss returns before the replay, leaving the queue for lose_power to
  // decide. Calls after that are not counted, because the checks stop at tripped_.
  if (tripped_ || lost_image_ || power_goes_now()) return std::unexpected(power_is_off());
  // Replaying in order brings disk_ level with current_, so the queue can be emptied.
  for (const Pending& op : pending_) apply(disk_, op, op.bytes.size());
  pending_.clear();
  return {};
}

IoResult<void> PowerLossFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (tripped_ || lost_image_) return std::unexpected(power_is_off());
  if (data.empty()) return {};
  Pending op{offset, std::vector<std::uint8_t>(data.begin(), data.end()), std::nullopt};
  // The write in flight when the power goes may still reach the disk, whole or torn.
  const bool goes = power_goes_now();
  // A write that trips the loss is queued but not shown by contents(), though lose_power may still
  // put it on the disk.
  if (!goes) apply(current_, op, op.bytes.size());
  pending_.push_back(std::move(op));
  if (goes) return std::unexpected(power_is_off());
  return {};
}

}  // namespace zelk::testing
