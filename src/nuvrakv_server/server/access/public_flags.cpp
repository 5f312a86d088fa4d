/*
 * Keeps the flags in a map under one mutex, next to a counter that `set` and `forget_all` advance;
 * `find` hands out the counter's value, and `fill` drops a flag that comes with an older one.
 */
#include "src/nuvrakv_server/server/access/public_flags.h"

namespace nuvrakv::server {

PublicFlags::Lookup PublicFlags::find(std::uint64_t db) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(db);
  return {it == flags_.end() ? std::nullopt : std::optional<bool>(it->second), generation_};
}

void PublicFlags::fill(std::uint64_t db, bool flag, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  if (flags_.size() >= max_entries) flags_.clear();
  // Leaves a flag that another reader filled first.
  flags_.emplace(db, flag);
}

void PublicFlags::set(std::uint64_t db, bool flag) {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (flags_.size() >= max_entries) flags_.clear();
  flags_.insert_or_assign(db, flag);
}

void PublicFlags::forget_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  flags_.clear();
}

}  // namespace nuvrakv::server
