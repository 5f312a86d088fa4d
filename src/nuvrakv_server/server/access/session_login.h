#pragma once

#include <cstdint>
#include <string>

#include "src/nuvrakv_server/server/client_session.h"

namespace nuvrakv::server {

// The wall-clock time in whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds_now();

// Logs the session in as a user with `permissions`, replacing everything an
// earlier login set (a login by token then sets `token_pubkey`). The session stays on its database when the map is
// empty or holds it (and it is not 0); otherwise it moves to one of the
// map's databases.
void set_user_session(ClientSession& session, std::string identity, std::string credential,
                      PermissionMap permissions);

// Logs the session in as a server administrator on database 0.
void set_admin_session(ClientSession& session, std::string identity, std::string credential);

// The standing a login derives, put on a session that is logged in already:
// its credential, login time and database stay as they are.
void renew_user_standing(ClientSession& session, std::string identity, PermissionMap permissions);
void renew_admin_standing(ClientSession& session, std::string identity);

// Back to the state before any login; the session stays on its database.
void log_out(ClientSession& session);

}  // namespace nuvrakv::server
