#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lorpex/src/lorpex.h"
#include "src/nuvrakv_server/vector_commands/vector_error.h"
#include "src/nuvrakv_server/vector_commands/vector_pool.h"

namespace nuvrakv {

// A shared hold on one open index: the index (and its LMDB environment)
// stays open while any command holds it, even after VECTOR.DROP.
using VectorIndexHandle = std::shared_ptr<lorpex::VectorIndex>;

// The open vector indexes of one database, by name. It lives in memory only:
// after a restart it is empty, and VECTOR.CREATE of a stored name opens that
// index's data again. The index of name N lives in the directory
// base_dir/db<number>/vectors/N.
//
// Lock order: the map's lock (exclusive for the whole of create and drop,
// shared for a lookup), then what the index takes inside its operations.
class VectorStore {
 public:
  VectorStore(std::filesystem::path base_dir, std::uint64_t db_number)
      : base_dir_(std::move(base_dir)), db_number_(db_number) {}

  std::uint64_t db_number() const { return db_number_; }

  // The index registered under `name`, or null.
  VectorIndexHandle find_vector_index(std::string_view name) const;
  // The queue of the writes of the index registered under `name`, or null.
  std::shared_ptr<VectorWriteQueue> write_queue(std::string_view name) const;
  // Every registered name, in no particular order.
  std::vector<std::string> index_names() const;
  // The directory of the index `name`; touches no file.
  std::filesystem::path vector_index_path(std::string_view name) const;

  // Registers a new index: makes its directory and opens (or reopens) the
  // index there. `name` must be a plain index name (is_plain_index_name).
  std::expected<void, VectorError> create(const std::string& name, const lorpex::IndexSettings& settings);
  // Unregisters `name` and removes its directory; false when no index of
  // that name was registered (then no directory is looked at).
  std::expected<bool, VectorError> drop(const std::string& name);

 private:
  const std::filesystem::path base_dir_;
  const std::uint64_t db_number_;
  struct Registered {
    VectorIndexHandle index;
    std::shared_ptr<VectorWriteQueue> writes;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Registered> indexes_;
};

}  // namespace nuvrakv
