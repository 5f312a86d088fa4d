/*
 * Builds the state that the server's parts share, starting with the data directory on disk. The
 * directory comes first, so when it cannot be made nothing else is built and the caller gets the
 * system error.
 */
#include "src/nuvrakv_server/server/server_state.h"

#include <cerrno>
#include <sys/stat.h>

namespace nuvrakv::server {

std::error_code create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // Tries the full path first and climbs only on ENOENT. With just "a" present, "a/b/c" fails, the
  // recursion makes "a/b", and the retry below makes "a/b/c".
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const auto parent = path.parent_path();
    // The recursion ends at a relative path's first component, whose parent is empty, or at the
    // root, which is its own parent.
    if (parent.empty() || parent == path) return {error, std::system_category()};
    if (auto parent_error = create_private_directories(parent)) return parent_error;
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    error = errno;
  }
  std::error_code ignored;
  // EEXIST is success for a directory, even one another process has just made, but stays an error
  // for a plain file.
  if (error == EEXIST && std::filesystem::is_directory(path, ignored)) return {};
  return {error, std::system_category()};
}

std::expected<ServerState, std::error_code> ServerState::create(std::filesystem::path data_dir,
                                                                std::string master_key,
                                                                std::vector<std::string> admin_pubkeys,
                                                                std::vector<std::string> admin_secrets,
                                                                ShutdownSender shutdown) {
  if (auto error = create_private_directories(data_dir)) return std::unexpected(error);
  // Must come before the registry is built, because the key and the secrets are moved from there.
  auto access = std::make_shared<AccessControl>(master_key, admin_secrets);
  auto registry = std::make_shared<RegistryLock>(DatabaseRegistry{
      .data_dir = std::move(data_dir),
      .master_key = std::move(master_key),
      .admin_pubkeys = std::move(admin_pubkeys),
      .admin_secrets = std::move(admin_secrets),
      .databases = {},
      .vector_stores = {},
      .transitions = {},
  });
  auto auth = std::make_shared<AuthLock>();
  return ServerState{std::move(registry), std::move(auth), std::move(shutdown), std::move(access),
                     std::make_shared<StopGate>()};
}

}  // namespace nuvrakv::server
