#pragma once

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The commands on keys as a whole: removal, presence, lifetime, kind and
// listing. Only string keys have the bare record that EXISTS, EXPIRE and
// TTL look at; TYPE names every kind; DEL removes every kind but streams;
// KEYS and SCAN list string keys and stream names.
asio::awaitable<protocol::RespValue> handle_del(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_exists(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_expire(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_ttl(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_type(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_keys(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_scan(CommandContext& context);

}  // namespace nuvrakv::server
