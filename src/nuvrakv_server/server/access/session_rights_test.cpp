#include "src/nuvrakv_server/server/access/session_rights.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/initialize_db0.h"
#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

constexpr std::string_view noauth =
    "NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.";

class SessionRightsTest : public ::testing::Test {
 protected:
  RespValue run(ClientSession& session, std::initializer_list<std::string> texts) {
    return testing::run_awaitable(execute_command(fixture_.state, session, protocol::bulk_array_reply(texts)));
  }
  std::string digest(std::string_view secret) const { return fixture_.state.access->digest_key.hash_secret(secret); }
  void on_db0(auto operation) { ASSERT_TRUE(fixture_.on(db0_, operation)); }
  // Opens DB0 under the master key and writes the configured administrators.
  void open_db0() {
    db0_ = fixture_.open_database(0);
    ASSERT_TRUE(testing::run_awaitable(initialize_db0(fixture_.state)));
  }

  testing::CommandFixture fixture_{{}, {"configured-secret"}};
  BackendHandle db0_;
};

// No command can take away a configured administrator secret; one kept in
// DB0 from an earlier start is derived afresh like any other login.
TEST_F(SessionRightsTest, OnlyAConfiguredAdministratorSecretKeepsItsStanding) {
  open_db0();
  on_db0([&](DataStore& b) { return b.hset(std::string(secrets_key), digest("earlier-secret"), "admin"); });
  ClientSession configured;
  ClientSession earlier;
  EXPECT_EQ(run(configured, {"SAUTH", "configured-secret"}), protocol::ok_reply());
  EXPECT_EQ(run(earlier, {"SAUTH", "earlier-secret"}), protocol::ok_reply());
  std::vector<std::string> both = {digest("configured-secret"), digest("earlier-secret")};
  on_db0([&](DataStore& b) { return b.hdel(std::string(secrets_key), both); });
  fixture_.state.access->generation.advance();

  EXPECT_TRUE(run(configured, {"ADMIN.LIST"}).get_if<protocol::Array>());
  EXPECT_EQ(run(earlier, {"ADMIN.LIST"}), protocol::error_reply(noauth));
  EXPECT_TRUE(earlier.is_anonymous());
  EXPECT_EQ(earlier.credential, std::nullopt);
}

// A session whose rights cannot be read runs nothing on the ones it had,
// until they can be read again.
TEST_F(SessionRightsTest, RightsThatCannotBeReadRefuseTheCommand) {
  // A value that DB0's key cannot decipher: written under another key.
  {
    auto other = fixture_.open_database(0, "another key");
    ASSERT_TRUE(fixture_.on(other, [&](DataStore& b) {
      return b.hset(std::string(secrets_key), digest("user-secret"), "bob");
    }));
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto registry = co_await fixture_.state.registry->write();
      registry->databases.erase(0);
    }());
  }
  // Not through the start-up, which refuses such a DB0.
  db0_ = fixture_.open_database(0);
  const DatabaseMetadata record{.db_number = 1, .encryption_key = "k", .status = "active", .acl = {{"user:bob", "write"}}};
  on_db0([&](DataStore& b) { return b.set(database_record_key(1), record.to_json()); });
  ClientSession session;
  set_user_session(session, "user:bob", digest("user-secret"), {{1, Permission::Write}});
  fixture_.state.access->generation.advance();

  for (int i = 0; i < 2; ++i) {
    auto reply = run(session, {"SET", "k", "v"});
    auto* error = reply.get_if<protocol::Error>();
    ASSERT_TRUE(error) << i;
    EXPECT_TRUE(error->text.starts_with("ERR could not check rights: ")) << error->text;
    EXPECT_FALSE(rights_are_current(fixture_.state, session));
  }
  on_db0([&](DataStore& b) { return b.hset(std::string(secrets_key), digest("user-secret"), "bob"); });
  fixture_.open_database(1, "k");
  EXPECT_EQ(run(session, {"SET", "k", "v"}), protocol::ok_reply());
  EXPECT_TRUE(rights_are_current(fixture_.state, session));
}

}  // namespace
}  // namespace nuvrakv::server
