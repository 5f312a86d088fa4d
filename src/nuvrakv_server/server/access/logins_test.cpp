/*
 * Runs the login commands against a fixture whose state knows one configured administrator key and
 * one configured administrator secret. The key path goes from a challenge, signed with a real
 * Ed25519 key, through TOKEN to a token that AUTH accepts; the secret path gives the secret
 * straight to SAUTH or AUTH. Calls share the fixture's session, so what one call leaves there is
 * what the next one starts from. Set-up that needs administrator rights runs on a session swapped
 * in for that call, which keeps the session under test as it was.
 */
#include "src/nuvrakv_server/server/access/logins.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "src/nuvrakv_server/server/access/initialize_db0.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"
#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/server/commands/admin.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

const RespValue ok = protocol::ok_reply();
RespValue err(std::string_view text) { return protocol::error_reply(text); }

// An Ed25519 key pair of libsodium's, signing as a client would.
class Signer {
 public:
  Signer() { crypto_sign_keypair(public_.data(), secret_.data()); }
  std::string pubkey() const { return to_hex(public_.data(), public_.size()); }
  std::string sign(std::string_view message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // The signature covers the challenge's text as received, not bytes decoded from it. The length
    // output may be null because a detached Ed25519 signature has the fixed size
    // crypto_sign_BYTES.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return to_hex(signature.data(), signature.size());
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

// An error reply or a bulk string without text gives an empty string, so the tests tell a token
// from a refusal by its size of 64.
std::string text_of(const RespValue& reply) {
  auto* bulk = reply.get_if<protocol::BulkString>();
  return bulk && bulk->text ? *bulk->text : std::string();
}

class LoginsTest : public ::testing::Test {
 protected:
  // DB0 is opened and initialized before any test body runs. EXPECT is used because googletest's
  // fatal ASSERT macros cannot be used in a constructor.
  LoginsTest() : fixture_({admin_.pubkey()}, {"admin-secret"}) {
    db0_ = fixture_.open_database(0);
    EXPECT_TRUE(testing::run_awaitable(initialize_db0(fixture_.state)));
  }

  RespValue call(AsyncHandler handler, std::vector<std::string> args) { return fixture_.call(handler, std::move(args)); }
  ClientSession& session() { return fixture_.session; }

  std::string challenge() { return text_of(call(handle_challenge, {})); }
  RespValue token_for(const Signer& signer) {
    return call(handle_token, {signer.pubkey(), signer.sign(challenge())});
  }
  // Runs `args` as a server administrator on a session of its own.
  RespValue as_admin(AsyncHandler handler, std::vector<std::string> args) {
    // The caller's session is set aside whole and put back after the call, so neither the
    // administrator's login nor a database change made by the handler reaches it.
    ClientSession mine = std::exchange(fixture_.session, ClientSession{});
    set_admin_session(fixture_.session, "secret:test", "digest");
    auto reply = call(handler, std::move(args));
    fixture_.session = std::move(mine);
    return reply;
  }
  // Callers must create databases in the order of their numbers, starting at 1, since the reply is
  // compared with `expected`. A failing ASSERT leaves this helper but not the test that called it.
  void create_database(std::uint64_t expected) {
    ASSERT_EQ(as_admin(handle_database_create, {"key " + std::to_string(expected)}),
              RespValue::integer(static_cast<std::int64_t>(expected)));
  }

  // Must stay declared before `fixture_`: members are built in declaration order, and the
  // fixture's constructor takes this key's public half.
  Signer admin_;
  testing::CommandFixture fixture_;
  BackendHandle db0_;
};

TEST_F(LoginsTest, SauthAsAdministratorAndAsUser) {
  EXPECT_EQ(call(handle_sauth, {}), err("ERR wrong number of arguments for 'SAUTH' command"));
  // Differs from the configured secret in the case of one letter, so secrets must match exactly.
  EXPECT_EQ(call(handle_sauth, {"Admin-secret"}), err("ERR invalid secret"));
  EXPECT_TRUE(session().is_anonymous());
  // Arguments after the secret are accepted and have no effect on the login.
  EXPECT_EQ(call(handle_sauth, {"admin-secret", "ignored"}), ok);
  EXPECT_TRUE(session().is_server_admin);
  const std::string digest = fixture_.state.access->digest_key.hash_secret("admin-secret");
  // The identity carries the first 16 of the digest's 64 characters, while the credential holds
  // the whole digest and not the secret itself.
  EXPECT_EQ(session().identity, "secret:" + digest.substr(0, 16));
  EXPECT_EQ(session().credential, digest);

  create_database(1);
  create_database(2);
  ASSERT_EQ(as_admin(handle_user_createsecret, {"bob", "bob-secret"}), ok);
  ASSERT_EQ(as_admin(handle_user_grant, {"1", "bob", "read"}), ok);
  ASSERT_EQ(as_admin(handle_user_grant, {"2", "bob", "ADMIN"}), ok);
  // This login goes over the administrator login made above, without a logout between, so the
  // checks below also show that the administrator flag is cleared.
  EXPECT_EQ(call(handle_sauth, {"bob-secret"}), ok);
  EXPECT_FALSE(session().is_server_admin);
  EXPECT_EQ(session().identity, "user:bob");
  EXPECT_EQ(session().permissions, (PermissionMap{{1, Permission::Read}, {2, Permission::Admin}}));
  // Database 1 is held with read and so is missing from the level; database 2 was granted as
  // "ADMIN", which shows that the right's case does not matter.
  EXPECT_EQ(session().access_level, AccessLevel{DatabaseAdminLevel{{2}}});
  // A failed login leaves the session logged in as before.
  EXPECT_EQ(call(handle_auth, {"nobody's secret"}), err("ERR invalid credentials"));
  EXPECT_EQ(session().identity, "user:bob");
}

// A secret that belongs to a user is enough to log in, even with an empty permission map. A key
// without rights is treated differently: TOKEN answers that the user is not found.
TEST_F(LoginsTest, UserWithoutRightsLogsInWithNone) {
  ASSERT_EQ(as_admin(handle_user_createsecret, {"carol", "carol-secret"}), ok);
  EXPECT_EQ(call(handle_auth, {"carol-secret"}), ok);
  EXPECT_EQ(session().access_level, AccessLevel{UserLevel{}});
  EXPECT_TRUE(session().permissions.empty());
}

TEST_F(LoginsTest, TokenOfAConfiguredAdministrator) {
  const RespValue token = token_for(admin_);
  ASSERT_EQ(text_of(token).size(), 64u);
  // TOKEN names the session but does not log it in.
  EXPECT_EQ(session().identity, admin_.pubkey());
  EXPECT_TRUE(session().is_anonymous());
  // Two rounds show that a token survives its use. Each starts from a new session on database 3,
  // so finding 0 afterwards proves that the login moved it.
  for (int i = 0; i < 2; ++i) {
    session() = ClientSession{.current_db = 3};
    EXPECT_EQ(call(handle_auth, {text_of(token)}), ok);
    EXPECT_TRUE(session().is_server_admin);
    EXPECT_EQ(session().current_db, 0u);
    EXPECT_EQ(session().credential, text_of(token));
  }
}

TEST_F(LoginsTest, TokenRefusals) {
  const std::string c = challenge();
  const std::string good = admin_.sign(c);
  const std::string key = admin_.pubkey();
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  // The format cases separate length from digits: `key.substr(1)` has 63 characters, while "g"
  // plus those 63 has the right length but a character that is not hexadecimal. The third case
  // also sends a signature that is too short, so its reply shows that the public key is checked
  // first. The last two are well-formed but sign the wrong text or belong to another key.
  const std::vector<Case> cases = {
      {{key}, "ERR wrong number of arguments for 'TOKEN' command"},
      {{key.substr(1), good}, "ERR invalid pubkey format"},
      {{"g" + key.substr(1), good.substr(1)}, "ERR invalid pubkey format"},
      {{key, good.substr(1)}, "ERR invalid signature format"},
      {{key, good.substr(2) + "zz"}, "ERR invalid signature format"},
      {{key, admin_.sign(c.substr(0, 32))}, "ERR signature verification failed"},
      {{Signer().pubkey(), good}, "ERR signature verification failed"},
  };
  for (const auto& test : cases) EXPECT_EQ(call(handle_token, test.args), err(test.reply)) << test.args[0];
  // None of them used the challenge up; a successful TOKEN does.
  EXPECT_EQ(text_of(call(handle_token, {key, good})).size(), 64u);
  EXPECT_EQ(call(handle_token, {key, good}), err("ERR signature verification failed"));
}

TEST_F(LoginsTest, ExpiredAndDroppedChallengesFail) {
  std::string old_challenge;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    // Issued as if 60 seconds ago, so the challenge is past its lifetime when TOKEN looks for it.
    // The write guard ends with the coroutine, before the call below needs the same state.
    auto auth = co_await fixture_.state.auth->write();
    old_challenge = auth->challenges.issue(unix_seconds_now() - 60, session().connection_id);
  }());
  EXPECT_EQ(call(handle_token, {admin_.pubkey(), admin_.sign(old_challenge)}),
            err("ERR signature verification failed"));

  const std::string first = challenge();
  // With `first`, this makes one challenge more than the store keeps, so the oldest one is dropped
  // although it has not expired.
  for (std::size_t i = 0; i < ChallengeStore::max_outstanding; ++i) challenge();
  EXPECT_EQ(call(handle_token, {admin_.pubkey(), admin_.sign(first)}), err("ERR signature verification failed"));
}

TEST_F(LoginsTest, KeyWithoutRightsIsNotFoundUntilGranted) {
  const Signer user;
  const std::string c = challenge();
  // The signature is good, so the refusal comes from the key holding no rights yet.
  EXPECT_EQ(call(handle_token, {user.pubkey(), user.sign(c)}), err("ERR user not found"));
  create_database(1);
  ASSERT_EQ(as_admin(handle_user_create, {user.pubkey()}), ok);
  ASSERT_EQ(as_admin(handle_user_grant, {"1", user.pubkey(), "write"}), ok);
  // The challenge is still there.
  const RespValue token = call(handle_token, {user.pubkey(), user.sign(c)});
  ASSERT_EQ(text_of(token).size(), 64u);
  EXPECT_EQ(call(handle_auth, {text_of(token)}), ok);
  EXPECT_EQ(session().permissions, (PermissionMap{{1, Permission::Write}}));
  // The session was on database 0, which a user login does not stay on when the map has entries,
  // and database 1 is the one entry.
  EXPECT_EQ(session().current_db, 1u);
}

// AUTH with a token reads the key's standing afresh: a revoked user's old
// token no longer logs in, and a narrowed one gets what it holds now.
TEST_F(LoginsTest, TokenLoginReadsTheStandingAfresh) {
  const Signer user;
  create_database(1);
  create_database(2);
  ASSERT_EQ(as_admin(handle_user_create, {user.pubkey()}), ok);
  ASSERT_EQ(as_admin(handle_user_grant, {"1", user.pubkey(), "admin"}), ok);
  ASSERT_EQ(as_admin(handle_user_grant, {"2", user.pubkey(), "read"}), ok);
  // Issued while the key holds admin on database 1 and read on database 2; the revocation that
  // follows must show in the login although the token is older.
  const std::string token = text_of(token_for(user));
  ASSERT_EQ(as_admin(handle_user_revoke, {"1", user.pubkey()}), ok);
  EXPECT_EQ(call(handle_auth, {token}), ok);
  EXPECT_EQ(session().permissions, (PermissionMap{{2, Permission::Read}}));
  ASSERT_EQ(as_admin(handle_user_delete, {user.pubkey()}), ok);
  // A failed login leaves the earlier one in place, so without a new session the check for an
  // anonymous one would fail.
  session() = ClientSession{};
  EXPECT_EQ(call(handle_auth, {token}), err("ERR invalid credentials"));
  EXPECT_TRUE(session().is_anonymous());

  // A removed administrator's token is no administrator's.
  const Signer second;
  ASSERT_EQ(as_admin(handle_admin_add, {second.pubkey()}), ok);
  const std::string admin_token = text_of(token_for(second));
  ASSERT_EQ(as_admin(handle_admin_remove, {second.pubkey()}), ok);
  EXPECT_EQ(call(handle_auth, {admin_token}), err("ERR invalid credentials"));
}

TEST_F(LoginsTest, ExpiredTokenIsNoToken) {
  const std::string token = text_of(token_for(admin_));
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto auth = co_await fixture_.state.auth->write();
    // Shortening the lifetime to one second and pruning with a clock one second ahead makes the
    // token expire without the test having to wait.
    auth->lifetimes.token_seconds = 1;
    auth->prune(unix_seconds_now() + 1);
  }());
  EXPECT_EQ(call(handle_auth, {token}), err("ERR invalid credentials"));
}

TEST_F(LoginsTest, WithoutDb0OnlyConfiguredKeysAreAdministrators) {
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto registry = co_await fixture_.state.registry->write();
    // Emptying the registry makes DB0 unreachable for the handlers, even though the test still
    // holds its own handle in `db0_`.
    registry->databases.clear();
  }());
  // SAUTH reports the missing database, while AUTH gives its general refusal for the same secret.
  EXPECT_EQ(call(handle_sauth, {"admin-secret"}), err("ERR DB0 not available"));
  EXPECT_EQ(call(handle_auth, {"admin-secret"}), err("ERR invalid credentials"));
  EXPECT_EQ(text_of(token_for(admin_)).size(), 64u);
  EXPECT_EQ(token_for(Signer()), err("ERR user not found"));
}

}  // namespace
}  // namespace nuvrakv::server
