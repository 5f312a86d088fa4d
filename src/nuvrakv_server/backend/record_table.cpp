#include "src/nuvrakv_server/backend/record_table.h"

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
  return storage(table_->insert(key, value));
}

BackendResult<bool> WriteTable::remove(std::string_view key) { return storage(table_->remove(key)); }

}  // namespace nuvrakv::backend
