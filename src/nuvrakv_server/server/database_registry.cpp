#include "src/nuvrakv_server/server/database_registry.h"

#include "src/nuvrakv_server/encrypted_backend/encrypted_backend.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::server {

BackendHandle get_database(DatabaseRegistry& registry, std::uint64_t db) {
  auto it = registry.databases.find(db);
  if (it == registry.databases.end()) return nullptr;
  it->second.last_access = std::chrono::steady_clock::now();
  return it->second.handle;
}

std::expected<BackendHandle, std::string> get_admin_database(DatabaseRegistry& registry) {
  if (auto handle = get_database(registry, 0)) return handle;
  auto opened =
      EncryptedBackend::open(registry.data_dir / "db0.zelk", registry.master_key, BackendOptions{.always_durable = true});
  if (!opened) return std::unexpected(opened.error().text());
  auto handle = std::make_shared<AsyncRwLock<EncryptedBackend>>(std::move(*opened));
  registry.databases[0] = DatabaseEntry{registry.master_key, std::chrono::steady_clock::now(), handle};
  return handle;
}

VectorStoreHandle get_vector_store(DatabaseRegistry& registry, std::uint64_t db) {
  auto [it, made] = registry.vector_stores.try_emplace(db);
  if (made) it->second = std::make_shared<VectorStore>(registry.data_dir, db);
  return it->second;
}

}  // namespace nuvrakv::server
