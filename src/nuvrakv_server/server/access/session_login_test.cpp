/*
 * Checks the session functions on plain session objects, without a server or DB0: which level and
 * database a login gives, how logins replace one another, how words for rights are parsed and who
 * administers a database. Several tests log the same session in repeatedly, so each step starts
 * from the state the one before left.
 */
#include "src/nuvrakv_server/server/access/session_login.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/server/access/access_checks.h"

namespace nuvrakv::server {
namespace {

TEST(SessionLogin, UserLevelFollowsTheAdminRights) {
  ClientSession session;
  set_user_session(session, "user:bob", "digest", {});
  EXPECT_EQ(session.access_level, AccessLevel{UserLevel{}});
  EXPECT_EQ(session.current_db, 0u);
  EXPECT_EQ(session.identity, "user:bob");
  EXPECT_EQ(session.credential, "digest");
  EXPECT_TRUE(session.authenticated_at);

  set_user_session(session, "user:bob", "digest", {{3, Permission::Read}, {7, Permission::Admin}});
  EXPECT_EQ(session.access_level, AccessLevel{DatabaseAdminLevel{{7}}});
  // The session comes from database 0 and has to move, but which of the map's databases it gets is
  // left open.
  EXPECT_TRUE(session.current_db == 3 || session.current_db == 7);
}

TEST(SessionLogin, CurrentDatabaseStaysWhenTheMapHoldsIt) {
  ClientSession session{.current_db = 5};
  set_user_session(session, "k", "t", {{5, Permission::Write}, {1, Permission::Read}});
  EXPECT_EQ(session.current_db, 5u);
  set_user_session(session, "k", "t", {{1, Permission::Read}});
  EXPECT_EQ(session.current_db, 1u);
  set_user_session(session, "k", "t", {});
  // An empty map gives no database to move to, so the session stays on 1 even though it no longer
  // has rights there.
  EXPECT_EQ(session.current_db, 1u);
}

TEST(SessionLogin, AdminAndUserLoginsReplaceEachOther) {
  ClientSession session{.current_db = 4};
  set_user_session(session, "user:a", "d", {{4, Permission::Admin}});
  set_admin_session(session, "secret:0123456789abcdef", "digest");
  EXPECT_TRUE(session.is_server_admin);
  EXPECT_EQ(session.access_level, AccessLevel{ServerAdminLevel{}});
  EXPECT_TRUE(session.permissions.empty());
  EXPECT_EQ(session.current_db, 0u);
  set_user_session(session, "user:a", "d", {{4, Permission::Read}});
  EXPECT_FALSE(session.is_server_admin);
  // The admin right on 4 from the first login must not outlast the later login that grants read.
  EXPECT_FALSE(is_db_admin(session, 4));
  EXPECT_EQ(session.current_db, 4u);
}

TEST(SessionLogin, PermissionWords) {
  // Case is ignored, but blanks are not trimmed. The last word has two bytes outside ASCII in
  // place of its I, and case folding must not accept them as that letter.
  const std::vector<std::pair<std::string, std::optional<Permission>>> cases = {
      {"read", Permission::Read},  {"READ", Permission::Read},  {"Write", Permission::Write},
      {"aDmIn", Permission::Admin}, {"", std::nullopt},          {" read", std::nullopt},
      {"read ", std::nullopt},     {"owner", std::nullopt},     {"ADM\xc4\xb0N", std::nullopt},
  };
  for (const auto& [text, permission] : cases) EXPECT_EQ(parse_permission(text), permission) << text;
  for (Permission p : {Permission::Read, Permission::Write, Permission::Admin}) {
    // The word written for a right must parse back to the same right.
    EXPECT_EQ(parse_permission(permission_word(p)), p);
  }
}

TEST(SessionLogin, DatabaseAdministration) {
  ClientSession user{.access_level = UserLevel{}, .permissions = {{3, Permission::Admin}, {4, Permission::Write}}};
  EXPECT_TRUE(is_db_admin(user, 3));
  EXPECT_FALSE(is_db_admin(user, 4));
  EXPECT_FALSE(is_db_admin(user, 5));
  const ClientSession admin{.access_level = ServerAdminLevel{}, .is_server_admin = true};
  // A server administrator passes with an empty permission map, and for database 0 too.
  EXPECT_TRUE(is_db_admin(admin, 0));
}

}  // namespace
}  // namespace nuvrakv::server
