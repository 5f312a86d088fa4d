#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Opens DB0 and makes sure it holds the configured server administrators:
// the public keys while its admin set is empty, the digest of every secret
// at every start. Refuses a DB0 whose administration records cannot be read,
// as with another --encryption-key than the one it was made with, rather
// than write records under a second key. The error is the reason.
asio::awaitable<std::expected<void, std::string>> initialize_db0(const ServerState& state);

}  // namespace nuvrakv::server
