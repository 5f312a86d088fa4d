#pragma once

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The stream commands. Appends, trims and every consumer-group change are
// one write transaction each; reads see one snapshot per stream (XREAD) or
// per command. Values are enciphered before a write and deciphered after
// the transaction ended.

// streams.cpp: entries.
asio::awaitable<protocol::RespValue> handle_xadd(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xlen(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xtrim(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xrange(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xrevrange(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xread(CommandContext& context);

// stream_groups.cpp: consumer groups and their pending entries.
asio::awaitable<protocol::RespValue> handle_xgroup(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xreadgroup(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xack(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xpending(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_xinfo(CommandContext& context);

}  // namespace nuvrakv::server
