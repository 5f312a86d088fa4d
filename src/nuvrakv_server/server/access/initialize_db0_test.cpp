/*
 * Checks what start-up leaves in DB0 by running initialize_db0 against a real store, stopping it
 * and starting again over the same files. Each test takes a CommandFixture, calls start, looks at
 * or changes the records through db0_, and calls stop before the next start. The fixture outlives
 * the restarts, so its directory, digest key and registry settings carry over unless a test
 * changes them.
 */
#include "src/nuvrakv_server/server/access/initialize_db0.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>

#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

// 64 lower-case hex digits each, the form in which public keys are stored.
const std::string key_a(64, 'a');
const std::string key_b(64, 'b');

// Holds the DB0 handle between start and stop; the reading helpers work only between those two
// calls.
class InitializeDb0Test : public ::testing::Test {
 protected:
  // DB0 is opened here under the chosen master key before initialize_db0 runs, so a test can pass
  // another key on a later start.
  std::expected<void, std::string> start(testing::CommandFixture& fixture, const std::string& master_key = "master-key") {
    db0_ = fixture.open_database(0, master_key);
    return testing::run_awaitable(initialize_db0(fixture.state));
  }
  // Both the registry's handle and the test's own are dropped; with either one left, the old store
  // would stay open into the next start.
  void stop(testing::CommandFixture& fixture) {
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto registry = co_await fixture.state.registry->write();
      registry->databases.clear();
    }());
    db0_.reset();
  }
  std::vector<std::string> admins(testing::CommandFixture& fixture) {
    return *fixture.on(db0_, [](DataStore& b) { return b.smembers("admin:server:admins"); });
  }
  std::optional<std::string> secret_owner(testing::CommandFixture& fixture, const std::string& secret) {
    const std::string digest = fixture.state.access->digest_key.hash_secret(secret);
    // The outer dereference removes the backend result and leaves the optional: no value means
    // that no one owns the digest.
    return *fixture.on(db0_, [&](DataStore& b) { return b.hget("admin:secrets", digest); });
  }

  BackendHandle db0_;
};

TEST_F(InitializeDb0Test, KeysOnlyIntoAnEmptySetAndSecretsAtEveryStart) {
  // The same key is given twice, and the set must still end up with one member.
  testing::CommandFixture fixture({key_a, key_a}, {"first-secret"});
  ASSERT_TRUE(start(fixture));
  EXPECT_EQ(admins(fixture), std::vector<std::string>{key_a});
  EXPECT_EQ(secret_owner(fixture, "first-secret"), "admin");
  EXPECT_FALSE(secret_owner(fixture, "second-secret"));
  // Gives a digest to user "bob", so that the next start meets a configured secret that already
  // has an owner.
  ASSERT_TRUE(fixture.on(db0_, [&](DataStore& b) {
    return b.hset("admin:secrets", fixture.state.access->digest_key.hash_secret("user-secret"), "bob");
  }));
  stop(fixture);

  // The next start has other settings over the same DB0.
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    // The settings are changed in place instead of in a new fixture, which keeps the digest key
    // and so the digests comparable.
    auto registry = co_await fixture.state.registry->write();
    registry->admin_pubkeys = {key_b};
    registry->admin_secrets = {"second-secret", "user-secret"};
  }());
  ASSERT_TRUE(start(fixture));
  // key_b is configured now but not added, since the set already holds key_a.
  EXPECT_EQ(admins(fixture), std::vector<std::string>{key_a});
  // "first-secret" has left the settings, yet its digest remains: start-up adds secrets and
  // removes none.
  EXPECT_EQ(secret_owner(fixture, "first-secret"), "admin");
  EXPECT_EQ(secret_owner(fixture, "second-secret"), "admin");
  // The configured secret wins over the earlier owner "bob".
  EXPECT_EQ(secret_owner(fixture, "user-secret"), "admin");
}

// Keys written as sent by older versions move to their lower-case form,
// where both forms hold a right keeping the higher one.
TEST_F(InitializeDb0Test, UpperCaseKeysAreRewrittenOnceInLowerCase) {
  testing::CommandFixture fixture({key_a}, {});
  ASSERT_TRUE(start(fixture));
  const std::string upper_b(64, 'B');
  const std::string mixed_c = std::string(32, 'C') + std::string(32, 'c');
  const std::string key_c(64, 'c');
  DatabaseMetadata first{.db_number = 1, .status = "active"};
  // Here the upper-case form of key b has the lower right, "read" against "write"; in the second
  // record it has the higher one. The winner therefore cannot be picked by the form of the key or
  // its position.
  first.acl = {{upper_b, "read"}, {key_b, "write"}, {mixed_c, "ADMIN"}, {"user:Bob", "read"}};
  DatabaseMetadata second{.db_number = 2, .status = "active"};
  // "owner" stands against "write" for key c, to show that a text which is no permission does not
  // displace a real one.
  second.acl = {{upper_b, "admin"}, {key_b, "read"}, {key_c, "write"}, {mixed_c, "owner"}};
  // The lists are named variables outside the coroutine, since g++ 12 rejects initializer lists
  // inside a co_await expression.
  const std::vector<std::string> old_admins{upper_b};
  const std::vector<std::string> old_users{upper_b, mixed_c, key_c};
  ASSERT_TRUE(fixture.on(db0_, [&](DataStore& b) -> asio::awaitable<BackendResult<void>> {
    auto added = co_await b.sadd("admin:server:admins", old_admins);
    if (!added) co_return std::unexpected(added.error());
    auto users = co_await b.sadd("admin:users", old_users);
    if (!users) co_return std::unexpected(users.error());
    auto one = co_await b.set("admin:db:1", first.to_json());
    if (!one) co_return std::unexpected(one.error());
    co_return co_await b.set("admin:db:2", second.to_json());
  }));
  stop(fixture);

  // The old-style records were written after the first start, so it is this second one that
  // rewrites them.
  ASSERT_TRUE(start(fixture));
  // The members of a set come in no promised order, so they are sorted before comparing.
  auto sorted = [](std::vector<std::string> texts) {
    std::ranges::sort(texts);
    return texts;
  };
  EXPECT_EQ(sorted(admins(fixture)), (std::vector<std::string>{key_a, key_b}));
  // Three stored members become two, as the mixed-case form of key c folds into the lower-case one
  // already there.
  EXPECT_EQ(sorted(*fixture.on(db0_, [](DataStore& b) { return b.smembers("admin:users"); })),
            (std::vector<std::string>{key_b, key_c}));
  auto record = [&](const std::string& key) {
    auto text = *fixture.on(db0_, [&](DataStore& b) { return b.get(key); });
    // A missing or unparsable record becomes an empty list of rights, which fails the comparison
    // instead of ending the test run.
    return DatabaseMetadata::from_json(text.value_or("")).value_or(DatabaseMetadata{}).acl;
  };
  using Acl = std::map<AclIdentity, std::string>;
  // "ADMIN" keeps its own case, and "user:Bob" is untouched because it is no public key.
  EXPECT_EQ(record("admin:db:1"), (Acl{{key_b, "write"}, {key_c, "ADMIN"}, {"user:Bob", "read"}}));
  EXPECT_EQ(record("admin:db:2"), (Acl{{key_b, "admin"}, {key_c, "write"}}));
}

// Record keys are stored plain, and a secret's digest names a field: the
// files hold the keyed digest, never the plain SHA-256 of the secret.
TEST_F(InitializeDb0Test, NoFileHoldsThePlainDigestOfASecret) {
  testing::CommandFixture fixture({}, {"plain-secret"});
  ASSERT_TRUE(start(fixture));
  // The store is let go before its files are read.
  stop(fixture);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> sha{};
  // 12 is the length of "plain-secret", without the closing zero byte.
  crypto_hash_sha256(sha.data(), reinterpret_cast<const unsigned char*>("plain-secret"), 12);
  const std::string plain = to_hex(sha.data(), sha.size());
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture.dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(file), {});
  }
  // Finding the keyed digest shows that field names do appear readably in the files; without this,
  // the absence checked next would prove little.
  EXPECT_NE(all.find(fixture.state.access->digest_key.hash_secret("plain-secret")), std::string::npos);
  EXPECT_EQ(all.find(plain), std::string::npos);
}

// DB0 made under one master key and opened under another: start-up stops
// instead of writing records under a second key.
TEST_F(InitializeDb0Test, AnotherMasterKeyStopsStartUp) {
  testing::CommandFixture fixture({key_a}, {"first-secret"});
  ASSERT_TRUE(start(fixture));
  stop(fixture);
  auto second = start(fixture, "another-key");
  ASSERT_FALSE(second);
  // The message must name the option, so that the operator knows what to correct.
  EXPECT_NE(second.error().find("--encryption-key"), std::string::npos) << second.error();
  stop(fixture);
  // Starting again under the first key shows that the refused start left the records readable.
  ASSERT_TRUE(start(fixture));
}

}  // namespace
}  // namespace nuvrakv::server
