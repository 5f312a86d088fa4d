#pragma once

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The string commands: whole values, edits of a value, many values at once,
// and the integer counters. They read and write only a key's bare record
// and its deadline, so a key holding another kind reads as absent to them.
asio::awaitable<protocol::RespValue> handle_get(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_set(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_setnx(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_setex(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_getset(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_append(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_strlen(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_getrange(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_mget(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_mset(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_incr(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_decr(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_incrby(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_decrby(CommandContext& context);

}  // namespace nuvrakv::server
