#include "src/nuvrakv_server/server/access/session_login.h"

#include <chrono>
#include <vector>

namespace nuvrakv::server {

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void set_user_session(ClientSession& session, std::string identity, std::string credential,
                      PermissionMap permissions) {
  std::vector<std::uint64_t> administered;
  for (const auto& [db, permission] : permissions) {
    if (permission == Permission::Admin) administered.push_back(db);
  }
  if (administered.empty()) {
    session.access_level = UserLevel{};
  } else {
    session.access_level = DatabaseAdminLevel{std::move(administered)};
  }
  session.identity = std::move(identity);
  session.credential = std::move(credential);
  session.is_server_admin = false;
  session.authenticated_at = unix_seconds_now();
  const bool stays = permissions.empty() || (session.current_db != 0 && permissions.contains(session.current_db));
  if (!stays) session.current_db = permissions.begin()->first;
  session.permissions = std::move(permissions);
}

void set_admin_session(ClientSession& session, std::string identity, std::string credential) {
  session.access_level = ServerAdminLevel{};
  session.is_server_admin = true;
  session.current_db = 0;
  session.identity = std::move(identity);
  session.credential = std::move(credential);
  session.permissions.clear();
  session.authenticated_at = unix_seconds_now();
}

}  // namespace nuvrakv::server
