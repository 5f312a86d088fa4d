/*
 * Keeps the map from index name to open index and write queue in step with the index directories
 * on disk. Lookups take the lock shared and hand out shared pointers, so a caller can go on using
 * the index or queue after the lock is released. create and drop hold the lock exclusively across
 * their directory work, so neither can meet the other halfway on one name.
 */
#include "src/nuvrakv_server/vector_commands/vector_store.h"

#include <mutex>

#include "src/nuvrakv_server/vector_commands/index_directory.h"

namespace nuvrakv {

VectorIndexHandle VectorStore::find_vector_index(std::string_view name) const {
  std::shared_lock lock(mutex_);
  // The map has no transparent hash, so the lookup needs a real std::string key.
  auto it = indexes_.find(std::string(name));
  return it == indexes_.end() ? nullptr : it->second.index;
}

std::shared_ptr<VectorWriteQueue> VectorStore::write_queue(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = indexes_.find(std::string(name));
  return it == indexes_.end() ? nullptr : it->second.writes;
}

std::vector<std::string> VectorStore::index_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(indexes_.size());
  // Names are copied, so the list is a snapshot that later creates and drops do not change.
  for (const auto& [name, registered] : indexes_) names.push_back(name);
  return names;
}

std::filesystem::path VectorStore::vector_index_path(std::string_view name) const {
  return index_directory_path(base_dir_, db_number_, name);
}

std::expected<void, VectorError> VectorStore::create(const std::string& name, const lorpex::IndexSettings& settings) {
  std::unique_lock lock(mutex_);
  if (indexes_.contains(name)) return std::unexpected(VectorError::IndexExists{name});
  const std::filesystem::path directory = vector_index_path(name);
  if (auto made = create_index_directory(base_dir_, db_number_, name); !made) {
    return std::unexpected(VectorError::Io{made.error()});
  }
  auto index = lorpex::VectorIndex::open(directory, settings);
  if (!index) return std::unexpected(VectorError(index.error()));
  // Registering comes last, so a failure above leaves the map unchanged.
  indexes_.emplace(name, Registered{std::make_shared<lorpex::VectorIndex>(std::move(*index)),
                                    std::make_shared<VectorWriteQueue>()});
  return {};
}

std::expected<bool, VectorError> VectorStore::drop(const std::string& name) {
  std::unique_lock lock(mutex_);
  auto it = indexes_.find(name);
  if (it == indexes_.end()) return false;
  // The index closes here unless a running command still holds it; that
  // command finishes on the open environment, whose files are unlinked.
  indexes_.erase(it);
  if (auto removed = remove_index_directory(base_dir_, db_number_, name); !removed) {
    return std::unexpected(VectorError::Io{removed.error()});
  }
  return true;
}

}  // namespace nuvrakv
