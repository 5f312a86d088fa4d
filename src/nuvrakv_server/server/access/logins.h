#pragma once

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The logins, which every session may run, logged in or not.
// SAUTH secret: log in by secret, as server administrator or as user.
asio::awaitable<protocol::RespValue> handle_sauth(CommandContext& context);
// CHALLENGE: a new challenge to sign.
asio::awaitable<protocol::RespValue> handle_challenge(CommandContext& context);
// TOKEN pubkey signature: a token for a key that signed a live challenge.
asio::awaitable<protocol::RespValue> handle_token(CommandContext& context);
// AUTH token-or-secret: log in by token, else by secret.
asio::awaitable<protocol::RespValue> handle_auth(CommandContext& context);

}  // namespace nuvrakv::server
