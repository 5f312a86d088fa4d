#pragma once

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The hash commands. A hash is its field records alone: it exists while it
// has a field, and no hash command looks at the key's other kinds of record
// or at its deadline.
asio::awaitable<protocol::RespValue> handle_hset(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hmset(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hsetnx(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hincrby(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hdel(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hget(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hmget(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hexists(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hlen(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hkeys(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hvals(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hgetall(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_hscan(CommandContext& context);

}  // namespace nuvrakv::server
