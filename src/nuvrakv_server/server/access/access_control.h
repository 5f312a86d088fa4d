#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/nuvrakv_server/server/access/access_generation.h"
#include "src/nuvrakv_server/server/access/public_flags.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"
#include "src/nuvrakv_server/async/async_rw_lock.h"

namespace nuvrakv::server {

// What access control shares across the server besides the login stores.
struct AccessControl {
  AccessControl(std::string_view master_key, const std::vector<std::string>& admin_secrets)
      : digest_key(SecretDigestKey::derive(master_key)), admin_secret_digests(digests(digest_key, admin_secrets)) {}

  // Whether `digest` is that of a configured administrator secret, which
  // no command can take away.
  bool is_configured_admin_digest(std::string_view digest) const {
    return std::ranges::find(admin_secret_digests, digest) != admin_secret_digests.end();
  }

  const SecretDigestKey digest_key;
  const std::vector<std::string> admin_secret_digests;  // of the configured administrator secrets
  // Held for writing by every command that reads DB0's administration
  // records, changes them and writes them back, and by DATABASE.CREATE's
  // numbering, so that two of them cannot undo each other's change or give
  // one number twice.
  async::AsyncRwLock<std::monostate> admin_records;
  PublicFlags public_flags;
  AccessGeneration generation;

 private:
  static std::vector<std::string> digests(const SecretDigestKey& key, const std::vector<std::string>& secrets) {
    std::vector<std::string> result;
    for (const auto& secret : secrets) result.push_back(key.hash_secret(secret));
    return result;
  }
};

}  // namespace nuvrakv::server
