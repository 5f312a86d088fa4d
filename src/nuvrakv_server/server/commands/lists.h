#pragma once

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The list commands: pushes and pops at either end, the length, and access
// by position (negative positions count from the end) or by value. Each push,
// pop, LSET and LREM is one write transaction.
asio::awaitable<protocol::RespValue> handle_lpush(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_rpush(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_lpop(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_rpop(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_llen(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_lrange(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_lindex(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_lset(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_lrem(CommandContext& context);

}  // namespace nuvrakv::server
