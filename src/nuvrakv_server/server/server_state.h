#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "src/nuvrakv_server/server/access/access_control.h"
#include "src/nuvrakv_server/server/access/auth_state.h"
#include "src/nuvrakv_server/async/async_rw_lock.h"
#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/database_registry.h"
#include "src/nuvrakv_server/server/shutdown_broadcast.h"
#include "src/nuvrakv_server/server/stop_gate.h"

namespace nuvrakv::server {

// Figures CONFIG reports; the listeners enforce `max_clients`.
inline constexpr std::size_t max_clients = 10'000;
inline constexpr std::size_t max_databases = 1000;

using AuthLock = async::AsyncRwLock<AuthState>;

// The state shared by the whole server. Copies share the same registry, auth
// state and channel (a copy is one more sender of the shutdown broadcast).
// Lock order: `registry`, then a database handle, then that backend's engine.
struct ServerState {
  std::shared_ptr<RegistryLock> registry;
  std::shared_ptr<AuthLock> auth;
  ShutdownSender shutdown;
  std::shared_ptr<AccessControl> access;
  // Commands that use a database pass it; the stop closes it first.
  std::shared_ptr<StopGate> stop_gate;

  // Creates the data directory (and missing parents, mode 0700) and builds
  // the empty registry and auth state. The error is the directory failure.
  static std::expected<ServerState, std::error_code> create(std::filesystem::path data_dir, std::string master_key,
                                                            std::vector<std::string> admin_pubkeys,
                                                            std::vector<std::string> admin_secrets,
                                                            ShutdownSender shutdown);
};

// Creates `path` and its missing parents with mode 0700; an existing
// directory is left as it is.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace nuvrakv::server
