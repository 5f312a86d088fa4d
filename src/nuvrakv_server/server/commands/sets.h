#pragma once

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The set commands. Members are listed in the byte order of their cipher
// texts, which is fixed for one database but unrelated to the members or to
// when they were added; SPOP takes the first members of that listing.
asio::awaitable<protocol::RespValue> handle_sadd(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_srem(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_sismember(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_smembers(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_scard(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_spop(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_sinter(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_sunion(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_sdiff(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_sscan(CommandContext& context);

}  // namespace nuvrakv::server
