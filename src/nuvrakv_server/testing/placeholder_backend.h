#pragma once

#include "src/nuvrakv_server/server/database_registry.h"

namespace nuvrakv::testing {

// A database handle for executor tests whose handlers never touch the
// backend: its lock works, and it guards no backend.
inline server::BackendHandle placeholder_backend_handle() { return server::AsyncRwLock<EncryptedBackend>::vacant(); }

}  // namespace nuvrakv::testing
