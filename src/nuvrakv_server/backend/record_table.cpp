/*
 * Carries out the reads and writes of backend operations on the engine's table and turns engine
 * failures into backend errors. Writes pass through a small amount of bookkeeping: the old value
 * is kept if the work is being recorded, the work is marked as changed, and an inserted deadline
 * is noted. `start_work` resets this for each work in a shared transaction, and `undo_changes`
 * puts the kept values back. Both tables also remember whether any deadline exists, to spare
 * lookups.
 */
#include "src/nuvrakv_server/backend/record_table.h"

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_layout.h"

namespace nuvrakv::backend {
namespace {

template <class T>
BackendResult<T> storage(zelk::StorageResult<T> result) {
  if (!result) return std::unexpected(BackendError::storage(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

BackendResult<std::optional<std::string>> ReadTable::get(std::string_view key) {
  if (!table_) return std::nullopt;
  return storage(table_->get(key));
}

std::optional<bool> DeadlineMemo::holds_deadlines(std::uint64_t snapshot) const {
  const std::uint64_t known = known_.load(std::memory_order_relaxed);
  // Snapshot 5 with deadlines is stored as 6 << 1 | 1 = 13, and 13 >> 1 gives 6 again. The added 1
  // keeps snapshot 0 apart from the initial 0, which means unknown. Relaxed order is enough
  // because id and answer travel in one word.
  if (known >> 1 != snapshot + 1) return std::nullopt;
  return (known & 1) != 0;
}

void DeadlineMemo::remember(std::uint64_t snapshot, bool holds) {
  known_.store((snapshot + 1) << 1 | (holds ? 1 : 0), std::memory_order_relaxed);
}

// One look at where the deadlines' keys begin answers it for a state; a
// failed look leaves it unknown (the read of the deadline itself then meets
// the failure).
template <class Table>
std::optional<bool> look_for_deadlines(Table& table) {
  const std::string_view prefix = prefix_of(RecordKind::ExpiryDeadline);
  // The range starts at the first key not below the prefix, so one record settles the question;
  // the end of the table means no deadlines.
  auto range = table.range_from(prefix);
  if (!range) return std::nullopt;
  auto first = range->next_view();
  if (!first) return std::nullopt;
  return *first && (*first)->key.starts_with(prefix);
}

bool ReadTable::holds_no_deadlines() {
  if (!table_) return true;
  if (!deadlines_) return false;
  if (auto known = deadlines_->holds_deadlines(snapshot_)) return !*known;
  const auto holds = look_for_deadlines(*table_);
  // A failed look is not remembered, so a later call tries again.
  if (!holds) return false;
  deadlines_->remember(snapshot_, *holds);
  return !*holds;
}

bool WriteTable::holds_no_deadlines() {
  if (!holds_deadlines_) holds_deadlines_ = look_for_deadlines(*table_);
  // An unknown answer is an empty optional, which does not equal false, so the result is then
  // false and callers still look the deadline up.
  return holds_deadlines_ == false;
}

BackendResult<std::optional<std::string>> WriteTable::get(std::string_view key) { return storage(table_->get(key)); }

BackendResult<bool> WriteTable::contains(std::string_view key) {
  auto found = storage(table_->get(key));
  if (!found) return std::unexpected(std::move(found).error());
  return found->has_value();
}

BackendResult<void> WriteTable::insert(std::string_view key, std::string_view value) {
  // Must run before the engine call, which would overwrite the value to be kept.
  if (recording_) RETURN_IF_ERROR(keep_before(key));
  changed_ = true;
  if (key.starts_with(prefix_of(RecordKind::ExpiryDeadline))) holds_deadlines_ = true;
  return storage(table_->insert(key, value));
}

BackendResult<bool> WriteTable::update(std::string_view key, zelk::DataDecide decide) {
  if (recording_) RETURN_IF_ERROR(keep_before(key));
  bool writes = false;
  // The engine's result tells only whether the key was present, so the wrapper notes whether
  // `decide` chose to write. If it did not, the work stays unmarked.
  const auto noting = [&](std::optional<std::string_view> old) {
    std::optional<std::string_view> chosen = decide(old);
    writes = chosen.has_value();
    return chosen;
  };
  auto found = storage(table_->update(key, noting));
  if (writes) {
    changed_ = true;
    if (key.starts_with(prefix_of(RecordKind::ExpiryDeadline))) holds_deadlines_ = true;
  }
  return found;
}

BackendResult<bool> WriteTable::replace(std::string_view key, std::string_view value) {
  return update(key, [value](std::optional<std::string_view>) { return std::optional(value); });
}

BackendResult<bool> WriteTable::insert_absent(std::string_view key, std::string_view value) {
  ASSIGN_OR_RETURN(bool present, update(key, [value](std::optional<std::string_view> old) {
                     return old ? std::nullopt : std::optional(value);
                   }));
  return !present;
}

BackendResult<bool> WriteTable::remove(std::string_view key) {
  if (recording_) RETURN_IF_ERROR(keep_before(key));
  // Marked even when the key turns out to be absent. `holds_deadlines_` is not lowered on removal:
  // a stale true costs only a lookup, while a wrong false would hide a deadline.
  changed_ = true;
  return storage(table_->remove(key));
}

void WriteTable::start_work(bool record) {
  recording_ = record;
  changed_ = false;
  if (record) before_.clear();
}

BackendResult<void> WriteTable::keep_before(std::string_view key) {
  std::string name(key);
  // Only the value before the first change counts: a key going from 1 to 2 to 3 keeps 1. An empty
  // optional records that the key did not exist.
  if (before_.contains(name)) return {};
  ASSIGN_OR_RETURN(auto value, get(key));
  before_.emplace(std::move(name), std::move(value));
  return {};
}

BackendResult<void> WriteTable::undo_changes() {
  recording_ = false;
  // The known answer may stem from an insert that is being taken back, so the next question looks
  // again.
  holds_deadlines_.reset();
  // Each key occurs once, so the map's order does not matter. These calls go straight to the
  // engine table and are not recorded. A failure returns at once, with `before_` still filled and
  // some keys perhaps not yet restored.
  for (const auto& [key, value] : before_) {
    if (value) {
      RETURN_IF_ERROR(storage(table_->insert(key, *value)));
    } else {
      RETURN_IF_ERROR(storage(table_->remove(key)));
    }
  }
  before_.clear();
  return {};
}

}  // namespace nuvrakv::backend
