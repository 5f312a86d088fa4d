#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Turns one request into one reply. Every outcome, refusals included, is a
// reply: the executor never ends a connection. The caller runs one request of
// a connection at a time and writes its reply before the next.
//
// What the connection loop must know:
// - QUIT answers "OK" and sets `session.closing`: the loop writes that reply
//   (and those before it) and then ends the connection, unread requests
//   unanswered, as clients' quit() expects.
// - A login may change the request bounds: take `limits_for(session)` afresh
//   before parsing each request.
asio::awaitable<protocol::RespValue> execute_command(const ServerState& state, ClientSession& session,
                                                     protocol::RespValue request);

// Whether an upper-cased command name only reads (public databases serve
// these without login).
bool is_read_only_command(std::string_view name);

// Whether database `db` is readable without login, from its metadata in DB0.
asio::awaitable<bool> is_database_public(const ServerState& state, std::uint64_t db);

}  // namespace nuvrakv::server
