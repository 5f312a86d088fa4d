/*
 * Writes the outcome of a login, a renewal or a logout into a session. The two login functions
 * build on the renewal functions, which set level, identity, administrator flag and permissions
 * together so that these agree, and then add database, credential and login time.
 */
#include "src/nuvrakv_server/server/access/session_login.h"

#include <chrono>
#include <vector>

namespace nuvrakv::server {

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count would turn into a huge number when made unsigned.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void renew_user_standing(ClientSession& session, std::string identity, PermissionMap permissions) {
  std::vector<std::uint64_t> administered;
  for (const auto& [db, permission] : permissions) {
    // Databases held with admin alone decide the level; without one the session is a plain user.
    if (permission == Permission::Admin) administered.push_back(db);
  }
  if (administered.empty()) {
    session.access_level = UserLevel{};
  } else {
    session.access_level = DatabaseAdminLevel{std::move(administered)};
  }
  session.identity = std::move(identity);
  session.is_server_admin = false;
  session.permissions = std::move(permissions);
}

void renew_admin_standing(ClientSession& session, std::string identity) {
  session.access_level = ServerAdminLevel{};
  session.is_server_admin = true;
  session.identity = std::move(identity);
  session.permissions.clear();
}

void set_user_session(ClientSession& session, std::string identity, std::string credential,
                      PermissionMap permissions) {
  // Database 0 does not count as held. A session on 5 stays there with rights on 1 and 5, but goes
  // to 1 with rights on 1 alone.
  const bool stays = permissions.empty() || (session.current_db != 0 && permissions.contains(session.current_db));
  // Must run before the map is moved from below. The map has an entry here, because an empty one
  // counts as staying.
  if (!stays) session.current_db = permissions.begin()->first;
  renew_user_standing(session, std::move(identity), std::move(permissions));
  session.credential = std::move(credential);
  // A key left from an earlier login by token would make `renew_rights` derive the rights from
  // that key instead of this credential.
  session.token_pubkey = std::nullopt;
  session.authenticated_at = unix_seconds_now();
}

void set_admin_session(ClientSession& session, std::string identity, std::string credential) {
  renew_admin_standing(session, std::move(identity));
  session.current_db = 0;
  session.credential = std::move(credential);
  session.token_pubkey = std::nullopt;
  session.authenticated_at = unix_seconds_now();
}

void log_out(ClientSession& session) {
  session.authenticated_at = std::nullopt;
  session.identity = std::nullopt;
  session.credential = std::nullopt;
  session.token_pubkey = std::nullopt;
  session.access_level = AnonymousLevel{};
  session.permissions.clear();
  session.is_server_admin = false;
}

}  // namespace nuvrakv::server
