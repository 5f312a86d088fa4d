#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/nuvrakv_server/server/async_rw_lock.h"

namespace nuvrakv {
class EncryptedBackend;
class VectorStore;
}  // namespace nuvrakv

namespace nuvrakv::server {

// The backend synchronises its own storage; its lock only keeps COMPACT
// apart from the commands that use the database.
template <>
inline constexpr bool kSharedHoldMayWrite<EncryptedBackend> = true;

// One open database's backend under its own lock: the executor holds it for
// reading (for writing where the command's row says so) while a handler
// runs. Holding a handle keeps the database open.
using BackendHandle = std::shared_ptr<AsyncRwLock<EncryptedBackend>>;
using VectorStoreHandle = std::shared_ptr<VectorStore>;

// One open database.
struct DatabaseEntry {
  std::string encryption_key;                      // key text it was opened with
  std::chrono::steady_clock::time_point last_access;
  BackendHandle handle;
};

// The registry of open databases, as start-up builds it: both tables empty.
// The storage backend opens and closes the databases in it; callers hold
// `ServerState::registry`'s lock (for writing when they look a database up,
// since a lookup refreshes `last_access`).
struct DatabaseRegistry {
  std::filesystem::path data_dir;
  std::string master_key;                  // key text of DB0
  std::vector<std::string> admin_pubkeys;  // as configured
  std::vector<std::string> admin_secrets;
  std::map<std::uint64_t, DatabaseEntry> databases;
  std::map<std::uint64_t, VectorStoreHandle> vector_stores;
};

// The open database `db`, with its `last_access` refreshed; null when it is
// not open. Never opens a database.
BackendHandle get_database(DatabaseRegistry& registry, std::uint64_t db);

// DB0's handle, opening it with `master_key` when needed; the error is the
// failure's text. The storage backend provides the opening; until then this
// answers an error when DB0 is not open.
std::expected<BackendHandle, std::string> get_admin_database(DatabaseRegistry& registry);

// The `VectorStore` of `db`, made empty on first use; it stays for as long
// as the process runs, also when the database is closed for idleness.
VectorStoreHandle get_vector_store(DatabaseRegistry& registry, std::uint64_t db);

}  // namespace nuvrakv::server
