#pragma once

#include <memory>

#include "src/nuvrakv_server/server/database_registry.h"

namespace nuvrakv::testing {

// A non-null database handle for executor tests whose handlers never touch
// the backend; dereferencing it is a test bug.
inline server::DatabaseHandle placeholder_database_handle() {
  static int anchor = 0;
  return server::DatabaseHandle(std::shared_ptr<void>(), reinterpret_cast<server::AsyncRwLock<EncryptedBackend>*>(&anchor));
}

}  // namespace nuvrakv::testing
