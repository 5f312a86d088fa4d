/*
 * Decides what a session may do from its administrator flag, its per-database permissions and, for
 * commands, the flags of the command's row. The session checks let server administrators through
 * before looking at anything else. Nothing here changes the session, so the answers are as current
 * as the permissions it holds.
 */
#include "src/nuvrakv_server/server/access/access_checks.h"

#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/commands/command_table.h"

namespace nuvrakv::server {

std::optional<Permission> parse_permission(std::string_view text) {
  const std::string word = protocol::to_lower_full(text);
  if (word == "read") return Permission::Read;
  if (word == "write") return Permission::Write;
  if (word == "admin") return Permission::Admin;
  return std::nullopt;
}

std::string_view permission_word(Permission permission) {
  switch (permission) {
    case Permission::Read: return "read";
    case Permission::Write: return "write";
    case Permission::Admin: return "admin";
  }
  return "read";
}

bool is_db_admin(const ClientSession& session, std::uint64_t db) {
  if (session.is_server_admin) return true;
  auto it = session.permissions.find(db);
  return it != session.permissions.end() && it->second == Permission::Admin;
}

bool can_access_db(const ClientSession& session, std::uint64_t db) {
  if (session.is_server_admin) return true;
  // Database 0 is refused before the lookup, so even a permission stored for it does not open it.
  if (db == 0 || session.permissions.empty()) return false;
  return session.permissions.contains(db);
}

bool can_execute(const ClientSession& session, const CommandSpec* command) {
  if (session.is_server_admin) return true;
  if (session.is_anonymous()) return false;
  // A null row counts as having no flags, so an unknown name is refused to Read but passes for
  // Write and Admin.
  auto has = [command](CommandFlag flag) { return command && command->has(flag); };
  auto it = session.permissions.find(session.current_db);
  // This flag is tested first and settles the matter alone: Write on the current database is not
  // enough.
  if (has(DatabaseAdminRight)) return it != session.permissions.end() && it->second == Permission::Admin;
  if (it == session.permissions.end()) return false;
  if (it->second == Permission::Read) return has(ReadRight);
  return !has(BeyondWriteRight);
}

}  // namespace nuvrakv::server
