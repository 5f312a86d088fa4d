#pragma once

#include <expected>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::app {

// Starts the idle-close task of the registry of open databases on
// `executor`; it stops on the shutdown broadcast.
void start_idle_close_task(std::shared_ptr<const server::ServerState> state, asio::any_io_executor executor);

}  // namespace nuvrakv::app
