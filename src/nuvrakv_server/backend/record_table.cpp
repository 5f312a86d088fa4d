#include "src/nuvrakv_server/backend/record_table.h"

#include "common/try.h"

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

BackendResult<std::optional<std::string>> WriteTable::get(std::string_view key) { return storage(table_->get(key)); }

BackendResult<bool> WriteTable::contains(std::string_view key) {
  auto found = storage(table_->get(key));
  if (!found) return std::unexpected(std::move(found).error());
  return found->has_value();
}

BackendResult<void> WriteTable::insert(std::string_view key, std::string_view value) {
  if (recording_) RETURN_IF_ERROR(keep_before(key));
  return storage(table_->insert(key, value));
}

BackendResult<bool> WriteTable::remove(std::string_view key) {
  if (recording_) RETURN_IF_ERROR(keep_before(key));
  return storage(table_->remove(key));
}

void WriteTable::record_changes() {
  recording_ = true;
  before_.clear();
}

BackendResult<void> WriteTable::keep_before(std::string_view key) {
  std::string name(key);
  if (before_.contains(name)) return {};
  ASSIGN_OR_RETURN(auto value, get(key));
  before_.emplace(std::move(name), std::move(value));
  return {};
}

BackendResult<void> WriteTable::undo_changes() {
  recording_ = false;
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
