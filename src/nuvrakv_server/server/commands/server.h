#pragma once

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The connection and server commands answered from fixed data, and
// SHUTDOWN, which stops the server (listeners and the idle-close task); its
// row lets only server administrators reach it.
protocol::RespValue handle_ping(CommandContext& context);
// QUIT answers "OK" and marks the session to be closed once that is written.
protocol::RespValue handle_quit(CommandContext& context);
// HELLO, in every form: the server speaks RESP2 only.
protocol::RespValue handle_hello(CommandContext& context);
protocol::RespValue handle_command(CommandContext& context);
protocol::RespValue handle_config(CommandContext& context);
protocol::RespValue handle_client(CommandContext& context);
protocol::RespValue handle_debug(CommandContext& context);
protocol::RespValue handle_shutdown(CommandContext& context);

// SELECT moves the session to another database, opening it from its record
// in DB0 when it is not open.
asio::awaitable<protocol::RespValue> handle_select(CommandContext& context);
// INFO's sections, MEMORY USAGE and STATS, and DBSIZE: figures of the
// process, the data directory and the session's database.
asio::awaitable<protocol::RespValue> handle_info(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_memory(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_dbsize(CommandContext& context);
// COMPACT rewrites the database file with only its live records; FLUSHDB
// removes every record (never of DB0, which holds every database's key text).
asio::awaitable<protocol::RespValue> handle_compact(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_flushdb(CommandContext& context);

}  // namespace nuvrakv::server
