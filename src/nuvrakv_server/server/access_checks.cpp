/*
 * Judges from the session's own fields, without a read of DB0, which databases it may enter and
 * which commands it may run: a server administrator passes both checks first, and everyone else is
 * held to the permission map, which gives one level per database number.
 */
#include "src/nuvrakv_server/server/access_checks.h"

#include <algorithm>

namespace nuvrakv::server {
namespace {

constexpr std::string_view server_admin_only[] = {
    "ADMIN.ADD", "ADMIN.LIST", "ADMIN.REMOVE", "USER.CREATE", "USER.DELETE", "DATABASE.CREATE",
};

// The commands a Read permission allows.
constexpr std::string_view read_permission_commands[] = {
    "GET",      "TTL",      "MGET",     "TYPE",    "KEYS",     "SCAN",      "PTTL",      "HGET",
    "HLEN",     "LLEN",     "LPOS",     "XLEN",    "PING",     "ECHO",      "INFO",      "AUTH",
    "QUIT",     "GETEX",    "HMGET",    "HKEYS",   "HVALS",    "HSCAN",     "SCARD",     "SDIFF",
    "SSCAN",    "XREAD",    "XINFO",    "STRLEN",  "EXISTS",   "DBSIZE",    "GETBIT",    "LINDEX",
    "LRANGE",   "SINTER",   "SUNION",   "XRANGE",  "SELECT",   "HGETALL",   "HEXISTS",   "COMMAND",
    "GETRANGE", "SMEMBERS", "XPENDING", "SISMEMBER", "XREVRANGE", "SRANDMEMBER",
};

template <std::size_t N>
bool contains(const std::string_view (&names)[N], std::string_view name) {
  return std::ranges::find(names, name) != std::end(names);
}

}  // namespace

bool can_access_db(const ClientSession& session, std::uint64_t db) {
  if (session.is_server_admin) return true;
  // Database 0 stays closed here even if the map holds an entry for it.
  if (db == 0 || session.permissions.empty()) return false;
  return session.permissions.contains(db);
}

bool can_execute(const ClientSession& session, std::string_view name) {
  if (session.is_server_admin) return true;
  if (session.is_anonymous()) return false;
  auto it = session.permissions.find(session.current_db);
  // Must come before the general rules: neither name is in `server_admin_only`, so a Write session
  // would otherwise pass the last line.
  if (name == "USER.GRANT" || name == "USER.REVOKE") {
    return it != session.permissions.end() && it->second == Permission::Admin;
  }
  if (it == session.permissions.end()) return false;
  if (it->second == Permission::Read) return contains(read_permission_commands, name);
  return !contains(server_admin_only, name);
}

}  // namespace nuvrakv::server
