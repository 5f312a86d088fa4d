#pragma once

#include "src/nuvrakv_server/server/commands/command_context.h"

namespace nuvrakv::server {

// The administration commands of logged-in sessions. Each checks the
// caller's standing itself, and works on DB0's administration records.
asio::awaitable<protocol::RespValue> handle_admin_add(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_admin_list(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_admin_remove(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_user_create(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_user_createsecret(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_user_delete(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_user_grant(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_user_revoke(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_database_create(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_database_public(CommandContext& context);
asio::awaitable<protocol::RespValue> handle_database_status(CommandContext& context);

}  // namespace nuvrakv::server
