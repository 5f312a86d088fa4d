#pragma once

#include <string_view>
#include <variant>

#include "src/nuvrakv_server/server/access/public_flags.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"
#include "src/nuvrakv_server/server/async_rw_lock.h"

namespace nuvrakv::server {

// What access control shares across the server besides the login stores.
struct AccessControl {
  explicit AccessControl(std::string_view master_key) : digest_key(SecretDigestKey::derive(master_key)) {}

  const SecretDigestKey digest_key;
  // Held for writing by every command that reads DB0's administration
  // records, changes them and writes them back, and by DATABASE.CREATE's
  // numbering, so that two of them cannot undo each other's change or give
  // one number twice.
  AsyncRwLock<std::monostate> admin_records;
  PublicFlags public_flags;
};

}  // namespace nuvrakv::server
