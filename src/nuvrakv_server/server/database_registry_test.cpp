/*
 * Tests the registry through real database files in the fixture's directory: opening from DB0
 * records, idle cleanup, and closing everything. Most tests first write a record with
 * `create_record`, which opens DB0, then resolve the number and check the handle, the failure text
 * or the number of open databases. Time is passed into the cleanup as an argument, so idleness and
 * expiry are tested without sleeping; only the last test runs the real timer loop.
 */
#include "src/nuvrakv_server/server/database_registry.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <mutex>
#include <set>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/idle_cleanup.h"
#include "src/nuvrakv_server/server/server_state.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using namespace std::chrono_literals;
using testing::run;
using Clock = std::chrono::steady_clock;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryLock& registry() { return *fixture_.state.registry; }
  AuthLock& auth() { return *fixture_.state.auth; }

  // DB0's record of database `db`, as DATABASE.CREATE writes it.
  void create_record(std::uint64_t db, const std::string& key_text) {
    auto db0 = run(get_admin_database(registry())).value();
    const std::string json = R"({"db_number":)" + std::to_string(db) + R"(,"encryption_key":")" + key_text +
                             R"(","created_at":1,"status":"active","acl":{},"public_read":false})";
    ASSERT_TRUE(run([&]() -> asio::awaitable<BackendResult<void>> {
      auto guard = co_await db0->read();
      co_return co_await guard->set("admin:db:" + std::to_string(db), json);
    }()));
  }
  // Folds the three outcomes into one string, so that a failed expectation shows the cause of an
  // open failure.
  std::string resolve_text(std::uint64_t db) {
    auto resolved = run(resolve_database(registry(), db));
    if (resolved) return "open";
    return resolved.error().kind == ResolveFailure::Kind::NotLoaded ? "not loaded" : resolved.error().text;
  }
  std::size_t open_count() {
    return run([&]() -> asio::awaitable<std::size_t> { co_return (co_await registry().read())->databases.size(); }());
  }
  // `later` moves the clock that idleness is measured against, while `unix_now` is the separate
  // time in seconds for challenges and tokens.
  CleanupPass pass_at(Clock::duration later, std::int64_t unix_now = 0) {
    return run(cleanup_pass(registry(), auth(), IdleCleanupSettings{}, Clock::now() + later, unix_now));
  }

  testing::CommandFixture fixture_;
};

// Fifty concurrent resolutions of a database that is not open open its file
// once (a second open would fail on the file lock) and all get it.
TEST_F(RegistryTest, ConcurrentResolutionsOpenTheFileOnce) {
  create_record(1, "key one");
  std::mutex mutex;
  std::set<const void*> handles;
  int failures = 0;
  // The tasks only collect results under the mutex; the checks run after all have ended. The
  // registry keeps its handle meanwhile, so equal addresses do mean the same database.
  testing::run_in_parallel(50, [&](int) -> asio::awaitable<void> {
    auto resolved = co_await resolve_database(registry(), 1);
    std::lock_guard guard(mutex);
    if (resolved) {
      handles.insert(resolved->get());
    } else {
      ++failures;
    }
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(handles.size(), 1u);
}

TEST_F(RegistryTest, ResolutionOpensFromTheDb0RecordOnly) {
  EXPECT_EQ(resolve_text(2), "not loaded");
  create_record(2, "key two");
  EXPECT_EQ(resolve_text(2), "open");
  EXPECT_TRUE(std::filesystem::exists(fixture_.dir() / "data" / "db2.zelk"));
  // A record that is no database record opens nothing.
  auto db0 = run(get_admin_database(registry())).value();
  ASSERT_TRUE(run([&]() -> asio::awaitable<BackendResult<void>> {
    co_return co_await (co_await db0->read())->set("admin:db:4", "not json");
  }()));
  EXPECT_EQ(resolve_text(4), "not loaded");
}

// Neither database is closed at 299 seconds. At 301 database 1 goes, while 2 stays because `held`
// still refers to it. Once that is dropped a later pass closes it too, and DB0 alone stays open,
// even after an hour.
TEST_F(RegistryTest, IdleCleanupClosesOnlyIdleDatabasesNoCommandHolds) {
  create_record(1, "k1");
  create_record(2, "k2");
  ASSERT_TRUE(run(resolve_database(registry(), 1)));
  auto held = run(resolve_database(registry(), 2)).value();
  EXPECT_EQ(pass_at(299s).closed, 0u);
  const CleanupPass pass = pass_at(301s);
  EXPECT_EQ(pass.closed, 1u);
  EXPECT_EQ(pass.still_open, 2u);  // DB0 and the held database
  held.reset();
  EXPECT_EQ(pass_at(1h).closed, 1u);
  EXPECT_EQ(open_count(), 1u);
  // A closed database opens again from its record.
  EXPECT_EQ(resolve_text(1), "open");
}

// With no idle limit and a clock one second ahead, database 5 counts as idle in every pass unless
// a task holds it. Task 0 runs 40 passes against 280 resolutions from the other seven, which must
// wait out a close and reopen rather than fail.
TEST_F(RegistryTest, CleanupRacingResolutionsNeverFailsThem) {
  create_record(5, "k5");
  std::atomic<int> failures = 0;
  testing::run_in_parallel(8, [&](int task) -> asio::awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      if (task == 0) {
        co_await cleanup_pass(registry(), auth(), {.idle_limit = 0ms}, Clock::now() + 1s, 0);
      } else if (!co_await resolve_database(registry(), 5)) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

// Pins both limits to the second: a challenge aged 60 seconds is dropped and one aged 59 kept, a
// token aged 86,400 seconds is dropped and one aged 86,399 kept.
TEST_F(RegistryTest, EachPassDropsExpiredChallengesAndTokens) {
  const std::uint64_t now = 1'000'000;
  run([&]() -> asio::awaitable<void> {
    auto state = co_await auth().write();
    state->challenges.issue(now - 60, 1);
    state->challenges.issue(now - 59, 1);
    TokenGrant old_grant, young_grant;
    old_grant.issued_at = now - 86'400;
    young_grant.issued_at = now - 86'399;
    state->tokens.issue(old_grant);
    state->tokens.issue(young_grant);
  }());
  pass_at(0s, static_cast<std::int64_t>(now));
  run([&]() -> asio::awaitable<void> {
    auto state = co_await auth().read();
    EXPECT_EQ(state->challenges.size(), 1u);
    EXPECT_EQ(state->tokens.size(), 1u);
  }());
}

// `one` is held across the close on purpose: closing does not wait for handles to be returned, and
// a command on such a handle gets an error.
TEST_F(RegistryTest, CloseAllClosesEveryDatabase) {
  create_record(1, "k1");
  auto one = run(resolve_database(registry(), 1)).value();
  run(close_all_databases(registry()));
  EXPECT_EQ(open_count(), 0u);
  auto after = run([&]() -> asio::awaitable<BackendResult<std::uint64_t>> { co_return co_await (co_await one->read())->dbsize(); }());
  EXPECT_FALSE(after);
  // The files are free again.
  EXPECT_TRUE(DataStore::open(fixture_.dir() / "data" / "db1.zelk", "k1"));
}

// Database 1 is refused with the same text as DB0, because its lookup must first open DB0 for the
// record, and that open is already refused.
TEST_F(RegistryTest, NothingOpensOnceAllAreClosed) {
  create_record(1, "k1");
  run(close_all_databases(registry(), AfterClose::OpenNothing));
  for (std::uint64_t db : {0, 1}) {
    auto again = run(resolve_database(registry(), db));
    ASSERT_FALSE(again) << db;
    EXPECT_EQ(again.error().text, "server is shutting down");
  }
  EXPECT_EQ(open_count(), 0u);
}

// Both references must outlive the coroutine; `ended` changes only once the cleanup loop has
// returned.
asio::awaitable<void> run_cleanup_task(ServerState& state, bool& ended) {
  co_await cleanup_idle_databases(state.registry, state.auth, state.shutdown.subscribe(), {.tick = 10ms});
  ended = true;
}

// The broadcast comes after 100 ms, leaving time for several 10 ms ticks. `run_for` returns as
// soon as no work is left, so the five seconds only bound a loop that fails to end.
TEST_F(RegistryTest, CleanupTaskEndsOnTheShutdownBroadcast) {
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, run_cleanup_task(fixture_.state, ended), asio::detached);
  asio::steady_timer stop(io, 100ms);
  stop.async_wait([&](std::error_code) { broadcast_shutdown(fixture_.state.shutdown); });
  io.run_for(5s);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace nuvrakv::server
