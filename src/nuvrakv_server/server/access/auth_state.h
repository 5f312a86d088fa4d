#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "src/nuvrakv_server/server/access/access_level.h"

namespace nuvrakv::server {

// The login state shared by all connections, as start-up builds it: both
// maps empty. Guarded by `ServerState::auth`'s lock.
struct AuthState {
  std::map<std::string, std::uint64_t> challenges;  // challenge text to issue time (Unix seconds)
  std::map<std::string, TokenGrant> tokens;
};

}  // namespace nuvrakv::server
