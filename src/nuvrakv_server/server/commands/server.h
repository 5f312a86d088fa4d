#pragma once

#include "src/nuvrakv_server/server/commands/command_context.h"

namespace nuvrakv::server {

// The connection and server commands answered from fixed data, and
// SHUTDOWN, which stops the server (listeners and the idle-close task) for a
// server administrator and refuses anyone else.
protocol::RespValue handle_ping(CommandContext& context);
protocol::RespValue handle_quit(CommandContext& context);
protocol::RespValue handle_command(CommandContext& context);
protocol::RespValue handle_config(CommandContext& context);
protocol::RespValue handle_client(CommandContext& context);
protocol::RespValue handle_debug(CommandContext& context);
protocol::RespValue handle_shutdown(CommandContext& context);

}  // namespace nuvrakv::server
