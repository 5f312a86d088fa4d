#pragma once

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The administration commands of logged-in sessions, working on DB0's
// administration records. The rows of those for server administrators only
// keep everyone else from them; USER.GRANT and USER.REVOKE check the
// caller's right on the database their argument names.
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
