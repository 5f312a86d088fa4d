/*
 * Runs the administration commands against a real DB0 in a test fixture and checks both the
 * replies and what is left in the records. Most tests call a handler directly as a server
 * administrator; the one about refusing everyone else goes through the executor, where that check
 * is made. Tests of database administrators swap the session for a user's. Many tables of cases
 * run in order on one DB0, so a later row may depend on what an earlier one stored.
 */
#include "src/nuvrakv_server/server/commands/admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "src/nuvrakv_server/server/access/database_metadata.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/initialize_db0.h"
#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Args = std::vector<std::string>;

const RespValue ok = protocol::ok_reply();
RespValue err(std::string_view text) { return protocol::error_reply(text); }
RespValue integer(std::int64_t n) { return RespValue::integer(n); }

const std::string key_a(64, 'a');
const std::string key_b(64, 'b');
// Mixed case on purpose: a key stored as it was typed would differ from lower_c, and the
// comparisons below would show it.
const std::string key_c = std::string(63, 'c') + "C";
const std::string lower_c(64, 'c');  // key_c as it is stored

// Each test starts with key_a as the one server administrator, "admin-secret" as a secret already
// in use, and a session logged in as server administrator. fixture_ is declared before db0_, so
// the handle is destroyed first and the fixture it came from outlives it.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() : fixture_({key_a}, {"admin-secret"}) {
    db0_ = fixture_.open_database(0);
    EXPECT_TRUE(testing::run_awaitable(initialize_db0(fixture_.state)));
    set_admin_session(fixture_.session, "secret:test", "digest");
  }

  // Goes straight to the handler, past the executor's check for server administrators. What the
  // handler itself checks still applies to the fixture's session.
  RespValue call(AsyncHandler handler, Args args) { return fixture_.call(handler, std::move(args)); }
  // Sends the whole request, command name first, through the executor, as opposed to call, which
  // is given the arguments alone.
  RespValue execute(Args request) {
    return testing::run_awaitable(
        execute_command(fixture_.state, fixture_.session, protocol::bulk_array_reply(request)));
  }
  // Starts from a fresh session so that nothing of the administrator's login is left. The current
  // rights generation is copied in, so the session is level with changes made earlier in the test,
  // while its permissions are exactly those passed here, whatever DB0 holds.
  void log_in_as_user(std::string identity, PermissionMap permissions) {
    fixture_.session = ClientSession{};
    set_user_session(fixture_.session, std::move(identity), "credential", std::move(permissions));
    fixture_.session.rights_generation = fixture_.state.access->generation.current();
  }

  // The dereference takes the read itself as having succeeded; the optional that remains tells
  // whether the key exists.
  std::optional<std::string> db0_get(const std::string& key) {
    return *fixture_.on(db0_, [&](DataStore& b) { return b.get(key); });
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper only, and the
  // calling test runs on.
  void db0_set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(fixture_.on(db0_, [&](DataStore& b) { return b.set(key, value); }));
  }
  // A missing record fails the test but still yields a default one, so the checks that follow
  // compare against something instead of dereferencing nothing.
  DatabaseMetadata record(std::uint64_t db) {
    auto text = db0_get(database_record_key(db));
    EXPECT_TRUE(text);
    return DatabaseMetadata::from_json(text.value_or("")).value_or(DatabaseMetadata{});
  }
  // Must come before any other creation in a test, since it expects the numbers to run from 1 to
  // count.
  void create_databases(std::int64_t count) {
    for (std::int64_t n = 1; n <= count; ++n) ASSERT_EQ(call(handle_database_create, {"k"}), integer(n));
  }

  testing::CommandFixture fixture_;
  BackendHandle db0_;
};

// Refused by the executor before the handler counts the arguments.
TEST_F(AdminTest, ServerAdministratorCommandsRefuseEveryoneElseFirst) {
  // bob administers database 1, which must not be enough for these commands. USER.GRANT and
  // USER.REVOKE are not in the list because administrators of a single database may use them.
  log_in_as_user("user:bob", {{1, Permission::Admin}});
  for (const std::string name : {"ADMIN.ADD", "ADMIN.LIST", "ADMIN.REMOVE", "USER.CREATE", "USER.CREATESECRET",
                                 "USER.DELETE", "DATABASE.CREATE", "DATABASE.PUBLIC", "DATABASE.STATUS"}) {
    EXPECT_EQ(execute({name}), err("ERR only server admin can use " + name)) << name;
  }
}

// Each handler is called with no arguments at all. ADMIN.LIST has no row, as it needs none and
// ignores what it is given. Commands with two or more arguments add a usage text to the reply.
TEST_F(AdminTest, ArgumentCounts) {
  const std::vector<std::pair<AsyncHandler, std::string>> cases = {
      {handle_admin_add, "ERR wrong number of arguments for 'ADMIN.ADD' command"},
      {handle_admin_remove, "ERR wrong number of arguments for 'ADMIN.REMOVE' command"},
      {handle_user_create, "ERR wrong number of arguments for 'USER.CREATE' command"},
      {handle_user_delete, "ERR wrong number of arguments for 'USER.DELETE' command"},
      {handle_database_create, "ERR wrong number of arguments for 'DATABASE.CREATE' command"},
      {handle_database_status, "ERR wrong number of arguments for 'DATABASE.STATUS' command"},
      {handle_user_createsecret, "ERR wrong number of arguments for 'USER.CREATESECRET' command. Usage: "
                                 "USER.CREATESECRET <username> <secret>"},
      {handle_database_public, "ERR wrong number of arguments for 'DATABASE.PUBLIC' command. Usage: "
                               "DATABASE.PUBLIC <db_number> <on|off>"},
      {handle_user_grant, "ERR wrong number of arguments for 'USER.GRANT' command. Usage: USER.GRANT <db_number> "
                          "<username_or_pubkey> <read|write|admin>"},
      {handle_user_revoke, "ERR wrong number of arguments for 'USER.REVOKE' command. Usage: USER.REVOKE <db_number> "
                           "<username_or_pubkey>"},
  };
  for (const auto& [handler, text] : cases) EXPECT_EQ(call(handler, {}), err(text)) << text;
  // The usage texts come before any right is looked at.
  log_in_as_user("user:bob", {});
  // Two arguments are one short of the three needed. The index 8 is the USER.GRANT row, so a row
  // put in above it shifts this line.
  EXPECT_EQ(call(handle_user_grant, {"1", "bob"}), err(cases[8].second));
}

TEST_F(AdminTest, ServerAdministratorKeys) {
  EXPECT_EQ(call(handle_admin_list, {"ignored"}), protocol::bulk_array_reply({key_a}));
  EXPECT_EQ(call(handle_admin_remove, {key_a}), err("ERR cannot remove the last admin"));
  // key_b is no administrator, yet the answer is about the last one: with a single member left,
  // the count decides before membership is looked at. Further down, with three members, an unknown
  // key gets "admin not found".
  EXPECT_EQ(call(handle_admin_remove, {key_b}), err("ERR cannot remove the last admin"));
  // 63 digits, 65 digits, and 64 characters of which the first is no hex digit.
  for (const std::string& bad : {key_a.substr(1), key_a + "a", "g" + key_a.substr(1)}) {
    EXPECT_EQ(call(handle_admin_add, {bad}), err("ERR invalid public key format (expected 64 hex chars)"));
  }
  EXPECT_EQ(call(handle_admin_add, {key_a}), err("ERR admin already exists"));
  EXPECT_EQ(call(handle_admin_add, {key_b}), ok);
  // One key in either case: the upper-case form is the same member.
  const std::string upper_a(64, 'A');
  EXPECT_EQ(call(handle_admin_add, {upper_a}), err("ERR admin already exists"));
  // Half upper and half lower case, yet it must be listed below as lower_c.
  EXPECT_EQ(call(handle_admin_add, {std::string(32, 'C') + std::string(32, 'c')}), ok);
  std::vector<std::string> listed;
  const RespValue members = call(handle_admin_list, {});
  for (const RespValue& member : *members.get_if<protocol::Array>()->elements) {
    listed.push_back(*member.get_if<protocol::BulkString>()->text);
  }
  // Sorted because the test does not rely on the order in which the members are listed.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{key_a, key_b, lower_c}));
  EXPECT_EQ(call(handle_admin_remove, {std::string(64, 'D')}), err("ERR admin not found"));
  // Three members are left at this point. Removing the C key and then the A key, both given in
  // upper case, leaves key_b alone, and that one must stay.
  EXPECT_EQ(call(handle_admin_remove, {std::string(64, 'C')}), ok);
  EXPECT_EQ(call(handle_admin_remove, {upper_a}), ok);
  EXPECT_EQ(call(handle_admin_remove, {key_b}), err("ERR cannot remove the last admin"));
}

TEST_F(AdminTest, AKeyIsOneUserInEitherCase) {
  create_databases(2);
  const std::string upper_c(64, 'C');
  ASSERT_EQ(call(handle_user_create, {upper_c}), ok);
  EXPECT_EQ(call(handle_user_create, {key_c}), err("ERR user already exists"));
  ASSERT_EQ(call(handle_user_grant, {"1", upper_c, "write"}), ok);
  ASSERT_EQ(call(handle_user_grant, {"2", key_c, "read"}), ok);
  // The grant was made with the upper-case key, and the record must hold the lower-case one.
  // Comparing the whole map also shows that no second entry was made.
  EXPECT_EQ(record(1).acl, (std::map<AclIdentity, std::string>{{lower_c, "write"}}));
  EXPECT_EQ(call(handle_user_revoke, {"2", upper_c}), ok);
  EXPECT_TRUE(record(2).acl.empty());
  ASSERT_EQ(call(handle_user_grant, {"2", key_c, "read"}), ok);
  // Deleting by the other case takes the user and every right.
  EXPECT_EQ(call(handle_user_delete, {key_c}), ok);
  EXPECT_TRUE(record(1).acl.empty());
  EXPECT_TRUE(record(2).acl.empty());
  EXPECT_EQ(call(handle_user_grant, {"1", upper_c, "read"}), err("ERR user does not exist. Use USER.CREATE first."));
  // A name of 64 hex digits is read as a key, so it is no user made by secret.
  ASSERT_EQ(call(handle_user_createsecret, {upper_c, "long-enough"}), ok);
  EXPECT_EQ(call(handle_user_grant, {"1", upper_c, "read"}), err("ERR user does not exist. Use USER.CREATE first."));
}

TEST_F(AdminTest, UsersByKey) {
  EXPECT_EQ(call(handle_user_create, {"x"}), err("ERR invalid public key format (expected 64 hex chars)"));
  EXPECT_EQ(call(handle_user_create, {key_c}), ok);
  EXPECT_EQ(call(handle_user_create, {key_c}), err("ERR user already exists"));
  // A server administrator may be a user as well.
  EXPECT_EQ(call(handle_user_create, {key_a}), ok);
  // Deleting a user who was never there succeeds, and the argument need not have the form of a
  // key.
  EXPECT_EQ(call(handle_user_delete, {"never-created"}), ok);
}

// The rows build on each other. "alice_01" is refused for a short secret, then created, then
// refused as existing; "carol" is refused because "eight-by" already belongs to alice_01, and
// "dave" because the fixture's administrator uses his secret. The limits count bytes: 40 Greek
// letters are 80 bytes and too long for a name, while four accented letters are 8 bytes and enough
// for a secret. Letters outside ASCII are allowed in names, and only the exact spelling "admin" is
// reserved.
TEST_F(AdminTest, UsersBySecret) {
  struct Case {
    Args args;
    RespValue reply;
  };
  std::string greek;
  for (int i = 0; i < 40; ++i) greek += "\xce\xb1";  // 40 letters, 80 bytes
  const std::vector<Case> cases = {
      {{"", "long-enough"}, err("ERR username must be 1-64 characters")},
      {{std::string(65, 'n'), "long-enough"}, err("ERR username must be 1-64 characters")},
      {{greek, "long-enough"}, err("ERR username must be 1-64 characters")},
      {{"a b", "long-enough"}, err("ERR username must contain only alphanumeric characters, underscores, or hyphens")},
      {{"a.b", "long-enough"}, err("ERR username must contain only alphanumeric characters, underscores, or hyphens")},
      {{"admin", "long-enough"}, err("ERR the user name 'admin' is reserved")},
      {{"alice_01", "7-bytes"}, err("ERR secret must be at least 8 characters")},
      {{"alice_01", "eight-by"}, ok},
      {{"Bob-2", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, ok},  // 4 characters, 8 bytes
      {{"\xd0\xb0\xd0\xbb\xd1\x8f", "cyrillic-secret"}, ok},
      {{"Admin", "admin-with-capital"}, ok},
      {{"alice_01", "another-secret"}, err("ERR user already exists")},
      {{"carol", "eight-by"}, err("ERR secret already in use")},
      {{"dave", "admin-secret"}, err("ERR secret already in use")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(handle_user_createsecret, c.args), c.reply) << c.args[0];
  // Only digests are stored, keyed by the master key.
  const std::string digest = fixture_.state.access->digest_key.hash_secret("eight-by");
  EXPECT_EQ(*fixture_.on(db0_, [&](DataStore& b) { return b.hget("admin:user_secrets", "alice_01"); }), digest);
  EXPECT_EQ(*fixture_.on(db0_, [&](DataStore& b) { return b.hget("admin:secrets", digest); }), "alice_01");
}

// Follows the rights on database 3 through grants, a replacement, revocations and the deletion of
// a user. The refusal for an unknown user depends on the form of the argument: a name points to
// USER.CREATESECRET, a 64-digit key to USER.CREATE. "+3" is read as 3, permission words may be in
// any case, and arguments after the third are ignored.
TEST_F(AdminTest, GrantAndRevoke) {
  create_databases(3);
  ASSERT_EQ(call(handle_user_createsecret, {"alice", "alice-secret"}), ok);
  ASSERT_EQ(call(handle_user_create, {key_c}), ok);
  struct Case {
    Args args;
    RespValue reply;
  };
  const std::vector<Case> cases = {
      {{"x", "alice", "read"}, err("ERR invalid database number")},
      {{"-1", "alice", "read"}, err("ERR invalid database number")},
      {{"3", "alice", "owner"}, err("ERR invalid permission (use read, write, or admin)")},
      {{"3", "nobody", "read"}, err("ERR user does not exist. Use USER.CREATESECRET first.")},
      {{"3", key_b, "read"}, err("ERR user does not exist. Use USER.CREATE first.")},
      {{"3", lower_c, "read"}, ok},
      {{"9", "alice", "read"}, err("ERR database 9 does not exist")},
      {{"+3", "alice", "READ"}, ok},
      {{"3", key_c, "Write", "ignored"}, ok},
  };
  for (const auto& c : cases) EXPECT_EQ(call(handle_user_grant, c.args), c.reply) << c.args[0] << " " << c.args[1];
  // Users by secret are held under "user:" and their name, users by key under the bare lower-case
  // key. lower_c was granted read and then, as key_c, write: one entry, with the later right.
  EXPECT_EQ(record(3).acl, (std::map<AclIdentity, std::string>{{"user:alice", "read"}, {lower_c, "write"}}));
  // A second grant replaces the first, so this turns read into write and adds no entry.
  EXPECT_EQ(call(handle_user_grant, {"3", "alice", "write"}), ok);
  EXPECT_EQ(record(3).acl.at("user:alice"), "write");

  // Unlike a grant, a revocation does not ask whether the user exists, only whether the record has
  // an entry for them.
  EXPECT_EQ(call(handle_user_revoke, {"3", "nobody"}), err("ERR user has no access to this database"));
  EXPECT_EQ(call(handle_user_revoke, {"3", key_b}), err("ERR user has no access to this database"));
  EXPECT_EQ(call(handle_user_revoke, {"9", "alice"}), err("ERR database 9 does not exist"));
  EXPECT_EQ(call(handle_user_revoke, {"3", "alice"}), ok);
  EXPECT_EQ(record(3).acl, (std::map<AclIdentity, std::string>{{lower_c, "write"}}));
  // USER.DELETE takes the identity itself.
  EXPECT_EQ(call(handle_user_delete, {key_c}), ok);
  EXPECT_TRUE(record(3).acl.empty());
}

// alice administers database 3 and nothing else, so the same commands must work there and be
// refused on 4. The rights are given in DB0 first, by the server administrator, and her session is
// set up afterwards to match.
TEST_F(AdminTest, DatabaseAdministratorsGrantWhereTheyStillAdminister) {
  create_databases(4);
  ASSERT_EQ(call(handle_user_createsecret, {"alice", "alice-secret"}), ok);
  ASSERT_EQ(call(handle_user_createsecret, {"bob", "bob-secret-1"}), ok);
  ASSERT_EQ(call(handle_user_grant, {"3", "alice", "admin"}), ok);
  log_in_as_user("user:alice", {{3, Permission::Admin}});
  const RespValue no_grant = err("ERR no permission to grant on this database");
  EXPECT_EQ(call(handle_user_grant, {"4", "bob", "read"}), no_grant);
  EXPECT_EQ(call(handle_user_grant, {"4", "bob", "owner"}), no_grant);  // before the word is looked at
  EXPECT_EQ(call(handle_user_revoke, {"4", "bob"}), err("ERR no permission to revoke on this database"));
  // An administrator of a database may hand out the admin right itself, not just read and write.
  EXPECT_EQ(call(handle_user_grant, {"3", "bob", "admin"}), ok);
  EXPECT_EQ(call(handle_user_revoke, {"3", "bob"}), ok);

  // Revoked in DB0 while alice's session still holds admin: refused.
  set_admin_session(fixture_.session, "secret:test", "digest");
  ASSERT_EQ(call(handle_user_grant, {"3", "alice", "write"}), ok);
  log_in_as_user("user:alice", {{3, Permission::Admin}});
  // The session claims admin on 3 while the record now says write. The refusal shows that the
  // handler goes by the record and not by the session alone.
  EXPECT_EQ(call(handle_user_grant, {"3", "bob", "read"}), no_grant);
  // Her own entry is no exception, and the check after this one confirms that it is unchanged.
  EXPECT_EQ(call(handle_user_revoke, {"3", "alice"}), err("ERR no permission to revoke on this database"));
  EXPECT_EQ(record(3).acl.at("user:alice"), "write");
}

TEST_F(AdminTest, DatabaseCreationNumbersAfterTheHighestRecord) {
  EXPECT_EQ(call(handle_database_create, {"first key", "ignored"}), integer(1));
  // An empty key text is refused before a number is used up.
  EXPECT_EQ(call(handle_database_create, {""}), err("ERR key text must not be empty"));
  EXPECT_EQ(db0_get(database_record_key(2)), std::nullopt);
  EXPECT_EQ(call(handle_database_create, {"second"}), integer(2));
  const auto first = record(1);
  EXPECT_EQ(first.db_number, 1u);
  EXPECT_EQ(first.encryption_key, "first key");
  EXPECT_EQ(first.status, "active");
  EXPECT_FALSE(first.public_read);
  // The record carries the clock's time in seconds, so a few seconds of running time are allowed
  // for.
  EXPECT_NEAR(static_cast<double>(first.created_at), static_cast<double>(unix_seconds_now()), 5);
  EXPECT_EQ(record(2).encryption_key, "second");
  // The new database holds its test key.
  auto handle = testing::run_awaitable([&]() -> asio::awaitable<BackendHandle> {
    auto registry = co_await fixture_.state.registry->write();
    co_return get_database(*registry, 1);
  }());
  EXPECT_EQ(*fixture_.on(handle, [](DataStore& b) { return b.get("ping"); }), "pong");

  // Hand-written records count by their keys, whatever they hold; "+5"
  // and "05" are 5, "x" and nothing are no number.
  db0_set("admin:db:+5", "{}");
  EXPECT_EQ(call(handle_database_create, {"k"}), integer(6));
  db0_set("admin:db:07", "{}");
  db0_set("admin:db:x", "{}");
  db0_set("admin:db:", "{}");
  // "07" counts as 7 and makes the next number 8; the two keys without a number change nothing.
  EXPECT_EQ(call(handle_database_create, {"k"}), integer(8));
  db0_set("admin:db:10", DatabaseMetadata{.db_number = 10}.to_json());
  // 9 was never used, yet 10 as the highest record leads to 11: gaps are not filled.
  EXPECT_EQ(call(handle_database_create, {"k"}), integer(11));
}

// With no records the search starts at 1, finds files for 1 and 2, and settles on 3. The last
// check shows that a skipped number gets no record either.
TEST_F(AdminTest, DatabaseCreationSkipsNumbersWhoseFileExists) {
  std::ofstream(fixture_.data_dir() / "db1.zelk") << "left over";
  std::ofstream(fixture_.data_dir() / "db2.zelk") << "left over";
  EXPECT_EQ(call(handle_database_create, {"k"}), integer(3));
  EXPECT_FALSE(db0_get("admin:db:1"));
}

// One record at 999 is enough to stop creation, although 1 to 998 are free, because numbers are
// only sought above the highest. The second half shows that the key alone counts, even when its
// text is no record.
TEST_F(AdminTest, DatabaseCreationStopsAt999) {
  db0_set("admin:db:999", DatabaseMetadata{.db_number = 999}.to_json());
  EXPECT_EQ(call(handle_database_create, {"k"}), err("ERR maximum number of databases reached"));
  db0_set("admin:db:999", "not a record");
  EXPECT_EQ(call(handle_database_create, {"k"}), err("ERR maximum number of databases reached"));
}

// The refusals also fix the order of the checks: database 0 is turned away before its word "maybe"
// is judged, and a bad word before the record is looked for.
TEST_F(AdminTest, PublicDatabases) {
  create_databases(3);
  struct Case {
    Args args;
    RespValue reply;
  };
  const std::vector<Case> cases = {
      {{"3"}, err("ERR wrong number of arguments for 'DATABASE.PUBLIC' command. Usage: DATABASE.PUBLIC <db_number> "
                  "<on|off>")},
      {{"-1", "on"}, err("ERR invalid database number")},
      {{"0", "maybe"}, err("ERR cannot make database 0 public (admin database)")},
      {{"3", "maybe"}, err("ERR invalid value, use 'on' or 'off'")},
      {{"7", "on"}, err("ERR database 7 does not exist")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(handle_database_public, c.args), c.reply) << c.args[0];
  for (const char* word : {"ON", "Yes", "TRUE", "1"}) {
    EXPECT_EQ(call(handle_database_public, {"+3", word}), ok);
    EXPECT_TRUE(record(3).public_read);
    // Record and flag are checked separately because the handler updates them in two steps. Going
    // back to off in each round makes the next word prove itself.
    EXPECT_TRUE(testing::run_awaitable(read_public_flag(fixture_.state, 3)));
    EXPECT_EQ(call(handle_database_public, {"3", "off"}), ok);
    EXPECT_FALSE(testing::run_awaitable(read_public_flag(fixture_.state, 3)));
  }
  db0_set("admin:db:2", "garbage");
  EXPECT_EQ(call(handle_database_public, {"2", "on"}), err("ERR failed to parse database metadata"));
}

TEST_F(AdminTest, DatabaseStatus) {
  create_databases(2);
  ASSERT_EQ(call(handle_user_createsecret, {"alice", "alice-secret"}), ok);
  ASSERT_EQ(call(handle_user_grant, {"2", "alice", "read"}), ok);
  // Being a server administrator does not make key_a a user; the grant works only after
  // USER.CREATE. With alice that makes the two users counted below.
  ASSERT_EQ(call(handle_user_grant, {"2", key_a, "read"}), err("ERR user does not exist. Use USER.CREATE first."));
  ASSERT_EQ(call(handle_user_create, {key_a}), ok);
  ASSERT_EQ(call(handle_user_grant, {"2", key_a, "read"}), ok);
  ASSERT_EQ(call(handle_database_public, {"2", "on"}), ok);
  // Taken from the stored record, as the time of creation cannot be known beforehand.
  const auto created = static_cast<std::int64_t>(record(2).created_at);
  auto b = [](const char* text) { return RespValue::bulk(text); };
  EXPECT_EQ(call(handle_database_status, {"2"}),
            RespValue::array({b("db_number"), integer(2), b("status"), b("active"), b("public_read"), integer(1),
                              b("created_at"), integer(created), b("users"), integer(2), b("encryption_key"),
                              b("********")}));
  EXPECT_EQ(call(handle_database_status, {"0"}), err("ERR database 0 not found"));
  EXPECT_EQ(call(handle_database_status, {"allx"}), err("ERR invalid database number"));
  // Only a record is written here, no database is opened: the status is drawn from DB0 alone. The
  // garbage under 5 must be missing from the rows, which leaves 1, 2 and 10.
  db0_set("admin:db:10", DatabaseMetadata{.db_number = 10, .status = "active"}.to_json());
  db0_set("admin:db:5", "garbage");
  const auto all = call(handle_database_status, {"All"});
  const auto& rows = *all.get_if<protocol::Array>()->elements;
  ASSERT_EQ(rows.size(), 3u);
  // Key order: admin:db:10 before admin:db:2.
  std::vector<std::int64_t> numbers;
  // Element 0 of a row is the name "db_number", so its value is element 1.
  for (const auto& row : rows) numbers.push_back(row.get_if<protocol::Array>()->elements->at(1).get_if<protocol::Integer>()->value);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 10, 2}));
  // Database 2 is the third row. The key field shown for a single database is absent here, and
  // public_read stands last.
  EXPECT_EQ(rows[2], RespValue::array({b("db_number"), integer(2), b("status"), b("active"), b("created_at"),
                                       integer(created), b("users"), integer(2), b("public_read"), integer(1)}));
}

}  // namespace
}  // namespace nuvrakv::server
