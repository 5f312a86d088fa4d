#pragma once

#include <string>
#include <vector>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/shutdown_broadcast.h"

namespace nuvrakv::server {

// The connection and server commands answered from fixed data. `args` are
// the request's arguments after the command name.
protocol::RespValue handle_ping(const std::vector<std::string>& args);
protocol::RespValue handle_command(const std::vector<std::string>& args);
protocol::RespValue handle_config(const std::vector<std::string>& args);
protocol::RespValue handle_client(const std::vector<std::string>& args);
protocol::RespValue handle_debug(const std::vector<std::string>& args);

// Stops the server (listeners and the idle-close task) for a server
// administrator; anyone else is refused.
protocol::RespValue handle_shutdown(const ShutdownSender& shutdown, bool is_server_admin);

}  // namespace nuvrakv::server
