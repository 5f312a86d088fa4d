#pragma once

#include <expected>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::app {

// Makes sure DB0 holds the configured server administrators: the public keys
// while its admin set is empty, the digest of every secret at every start.
// The error is the text of the failure. This is where the storage backend
// hooks in; until it exists no database is opened and nothing is written.
asio::awaitable<std::expected<void, std::string>> initialize_db0(const server::ServerState& state);

// Starts the idle-close task of the registry of open databases on
// `executor`; it stops on the shutdown broadcast. Until the storage backend
// exists no database is ever opened, so there is nothing to close.
void start_idle_close_task(std::shared_ptr<const server::ServerState> state, asio::any_io_executor executor);

}  // namespace nuvrakv::app
