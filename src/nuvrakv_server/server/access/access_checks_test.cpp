/*
 * Pins down the database and command rules using sessions built by hand, without a login or a
 * server. The command cases look up real rows by name, so they also depend on the flags in the
 * command table: changing a row's flags can fail a case here although the checks are unchanged.
 */
#include "src/nuvrakv_server/server/access/access_checks.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/server/commands/command_table.h"

namespace nuvrakv::server {
namespace {

// Builds a logged-in user who is not a server administrator, with the given rights and current
// database.
ClientSession user(PermissionMap permissions, std::uint64_t db) {
  return ClientSession{.access_level = UserLevel{}, .permissions = std::move(permissions), .current_db = db};
}

TEST(AccessChecks, DatabaseAccess) {
  const ClientSession admin{.access_level = ServerAdminLevel{}, .is_server_admin = true};
  EXPECT_TRUE(can_access_db(admin, 0));
  EXPECT_FALSE(can_access_db(ClientSession{}, 5));
  // An Admin entry for database 0 still does not open it, since the number is refused before the
  // permissions are read.
  EXPECT_FALSE(can_access_db(user({{0, Permission::Admin}}, 0), 0));
  EXPECT_TRUE(can_access_db(user({{5, Permission::Read}}, 5), 5));
  EXPECT_FALSE(can_access_db(user({{5, Permission::Read}}, 5), 6));
}

TEST(AccessChecks, CommandsByPermission) {
  struct Case {
    std::optional<Permission> permission;  // on the current database 7
    const char* name;
    bool allowed;
  };
  // The same name appears under different rights to mark the boundary: USER.GRANT fails for Write
  // and passes for Admin, while ADMIN.ADD fails even for Admin on the database. NOSUCH fails for
  // Read, which needs a flag present, and passes for Write, which needs one absent.
  const std::vector<Case> cases = {
      {Permission::Read, "GET", true},
      {Permission::Read, "SRANDMEMBER", true},
      {Permission::Read, "SET", false},
      {Permission::Read, "VSEARCH", false},
      {Permission::Read, "VECTOR.GET", false},
      {Permission::Read, "XREAD", true},
      {Permission::Read, "SELECT", true},
      {Permission::Read, "ECHO", true},  // no command answers to it; the check passes all the same
      {Permission::Read, "NOSUCH", false},
      {Permission::Read, "USER.GRANT", false},
      {Permission::Write, "SET", true},
      {Permission::Write, "FLUSHDB", true},
      {Permission::Write, "DATABASE.CREATE", false},
      {Permission::Write, "USER.CREATESECRET", true},
      {Permission::Write, "DATABASE.PUBLIC", true},
      {Permission::Write, "VADD", true},
      {Permission::Write, "NOSUCH", true},
      {Permission::Admin, "ADMIN.ADD", false},
      {Permission::Write, "USER.GRANT", false},
      {Permission::Admin, "USER.REVOKE", true},
      {Permission::Admin, "USER.GRANT", true},
      {Permission::Admin, "ADMIN.LIST", false},
      {std::nullopt, "GET", false},
  };
  for (const auto& c : cases) {
    // Every case also holds Admin on database 1, so a check that looked beyond the current
    // database 7 would wrongly allow the refused cases, above all the one with no permission on 7.
    PermissionMap permissions{{1, Permission::Admin}};
    if (c.permission) permissions[7] = *c.permission;
    EXPECT_EQ(can_execute(user(permissions, 7), find_command(c.name)), c.allowed) << c.name;
  }
  EXPECT_FALSE(can_execute(ClientSession{}, find_command("PING")));
  const ClientSession admin{.access_level = ServerAdminLevel{}, .is_server_admin = true};
  // The administrator flag alone suffices here: no permissions are set, and even a name without a
  // row passes.
  for (const char* name : {"ADMIN.ADD", "GET", "NOSUCH", "USER.GRANT"}) EXPECT_TRUE(can_execute(admin, find_command(name))) << name;
}

}  // namespace
}  // namespace nuvrakv::server
