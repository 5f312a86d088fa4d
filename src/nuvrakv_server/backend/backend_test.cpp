#include "src/nuvrakv_server/backend/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/backend/commit_threads.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"
#include "zelk/src/database_core.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/gated_storage.h"

namespace nuvrakv {
namespace {

using namespace std::chrono_literals;
using testing::crash_image;
using testing::run;
using zelk::CommitDurability;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A string stored and read back as record work in one transaction each, the
// way the data store runs its operations.
asio::awaitable<BackendResult<void>> set_string(Backend& db, std::string key, std::string stored) {
  co_return co_await db.write([&](backend::WriteTable& t) { return backend::store_string(t, key, stored); });
}
asio::awaitable<BackendResult<std::optional<std::string>>> get(Backend& db, std::string key) {
  co_return co_await db.read([&](backend::ReadTable& t) { return t.get(key); });
}

// Test storage that fails the calls its plan names, opened again over the
// same bytes after a failure.
struct FailingStorage {
  std::shared_ptr<zelk::testing::MemoryFile> file = std::make_shared<zelk::testing::MemoryFile>();
  std::shared_ptr<zelk::testing::FaultPlan> plan = std::make_shared<zelk::testing::FaultPlan>();

  static Backend::EngineOpener opener_over(std::shared_ptr<zelk::testing::MemoryFile> file,
                                           std::shared_ptr<zelk::testing::FaultPlan> plan) {
    return [file, plan]() -> std::expected<zelk::DatabaseHandle, zelk::DatabaseOpenFailure> {
      std::shared_ptr<zelk::RawStorage> storage = std::make_shared<zelk::testing::FaultInjectingStorage>(
          std::make_unique<zelk::testing::MemoryStorage>(file), plan);
      ASSIGN_OR_RETURN(auto core, zelk::open_database_storage(std::move(storage)));
      return zelk::DatabaseHandle(std::move(core));
    };
  }
  Backend open(const std::filesystem::path& path, BackendOptions options) {
    auto opened = Backend::open_with(path, opener_over(file, plan), options);
    if (!opened) ADD_FAILURE() << opened.error().text();
    return std::move(*opened);
  }
  // The value of `key` after a power loss now.
  std::optional<std::string> durable_value(const std::filesystem::path& path, const std::string& key) {
    auto copy = std::make_shared<zelk::testing::MemoryFile>();
    {
      std::lock_guard lock(file->mutex);
      copy->bytes = file->durable;
    }
    auto opened = Backend::open_with(path, opener_over(copy, std::make_shared<zelk::testing::FaultPlan>()));
    if (!opened) return "open failed: " + opened.error().text();
    return run(get(*opened, key)).value_or("read failed");
  }
};

// A backend over memory whose syncs wait at a gate the test opens.
struct GatedBackend {
  std::shared_ptr<zelk::testing::MemoryFile> file = std::make_shared<zelk::testing::MemoryFile>();
  std::shared_ptr<zelk::testing::GatedStorage> storage = std::make_shared<zelk::testing::GatedStorage>(file);

  Backend open(const std::filesystem::path& path, BackendOptions options) {
    Backend::EngineOpener opener = [gate = storage]() -> std::expected<zelk::DatabaseHandle, zelk::DatabaseOpenFailure> {
      ASSIGN_OR_RETURN(auto core, zelk::open_database_storage(gate));
      return zelk::DatabaseHandle(std::move(core));
    };
    auto opened = Backend::open_with(path, std::move(opener), options);
    if (!opened) ADD_FAILURE() << opened.error().text();
    return std::move(*opened);
  }
  // Waits (a while) for a sync to stop at the closed gate; whether one did.
  asio::awaitable<bool> reach_sync() {
    for (int i = 0; i < 500 && !storage->in_sync(); ++i) co_await sleep_for(10ms);
    co_return storage->in_sync();
  }
  void expect_all_durable() {
    std::lock_guard lock(file->mutex);
    EXPECT_EQ(file->durable, file->bytes);
  }
};

// `count` writes of their own keys, each answered: a burst of the pacing.
asio::awaitable<void> write_burst(Backend& db, std::string prefix, int count) {
  for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await set_string(db, prefix + std::to_string(i), "v"));
}

class BackendTest : public ::testing::Test {
 protected:
  Backend open(BackendOptions options = {}) {
    auto opened = Backend::open(path_, options);
    if (!opened) ADD_FAILURE() << opened.error().text();
    return std::move(*opened);
  }
  zelk::testing::Contents image() { return crash_image(path_, dir_.path() / "crash.zelk"); }

  zelk::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db1.zelk";
};

TEST_F(BackendTest, PacingMakesEveryHundredAndFirstChoiceInABurstDurable) {
  Backend db = open({.durable_interval = 1h});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(db.write_durability(), CommitDurability::NonDurable) << i;
  EXPECT_EQ(db.write_durability(), CommitDurability::Durable);
  // The count starts again after the durable choice.
  EXPECT_EQ(db.write_durability(), CommitDurability::NonDurable);
}

TEST_F(BackendTest, PacingTimeLimitAndAlwaysDurable) {
  Backend paced = open({.durable_interval = 0ms});
  EXPECT_EQ(paced.write_durability(), CommitDurability::Durable);
  EXPECT_EQ(paced.write_durability(), CommitDurability::Durable);
  paced = Backend(std::move(paced));
  std::filesystem::path other = dir_.path() / "db0.zelk";
  auto admin = Backend::open(other, {.always_durable = true, .durable_interval = 1h});
  ASSERT_TRUE(admin);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admin->write_durability(), CommitDurability::Durable);
}

// A non-durable commit is made durable within the pacing interval even when
// no further write comes: a crash right after the write may lose it, one a
// moment later may not.
TEST_F(BackendTest, NonDurableCommitIsFollowedByADurableOne) {
  Backend db = open({.durable_interval = 100ms});
  run([&]() -> asio::awaitable<void> {
    auto stored = co_await set_string(db, "k", "v");
    EXPECT_TRUE(stored);
    EXPECT_FALSE(image().contains("k")) << "the write right after the open should be non-durable";
    co_await sleep_for(400ms);
    EXPECT_EQ(image()["k"], "v");
  }());
}

TEST_F(BackendTest, AlwaysDurableBackendCommitsBeforeItAnswers) {
  Backend db = open({.always_durable = true});
  ASSERT_TRUE(run(set_string(db, "k", "v")));
  EXPECT_EQ(image()["k"], "v");
}

TEST_F(BackendTest, CloseMakesWhatWasCommittedDurableAndEndsTheBackend) {
  Backend db = open({.durable_interval = 1h});
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await set_string(db, "k", "v"));
    co_await db.close();
    auto after = co_await get(db, "k");
    EXPECT_EQ(after ? std::string("no error") : after.error().text(), "database is closed");
  }());
  EXPECT_EQ(image()["k"], "v");
  // The file lock is gone with the close.
  EXPECT_TRUE(Backend::open(path_));
}

TEST_F(BackendTest, WorkThatFailsLeavesNoTrace) {
  Backend db = open();
  auto failed = run(db.write([](backend::WriteTable& t) -> BackendResult<int> {
    if (auto inserted = t.insert("k", "v"); !inserted) return std::unexpected(inserted.error());
    return std::unexpected(BackendError::message("refused"));
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "refused");
  EXPECT_EQ(run(get(db, "k")).value(), std::nullopt);
}

// Over storage whose reads fail: a failed page read during a walk is the
// operation's error (never a shorter result), and the database then asks to
// be reopened.
TEST_F(BackendTest, ReadFailureIsReturnedAndMarksTheDatabaseForReopening) {
  auto file = std::make_shared<zelk::testing::MemoryFile>();
  auto open_over = [&](std::shared_ptr<zelk::testing::FaultPlan> plan) {
    auto opened = Backend::open_with(path_, FailingStorage::opener_over(file, std::move(plan)), {.always_durable = true});
    if (!opened) ADD_FAILURE() << opened.error().text();
    return std::move(*opened);
  };
  {
    Backend db = open_over(std::make_shared<zelk::testing::FaultPlan>());
    std::vector<std::string> members;
    for (int i = 0; i < 2000; ++i) members.push_back("member-" + std::to_string(i) + std::string(40, 'x'));
    ASSERT_TRUE(run(db.write([&](backend::WriteTable& t) -> BackendResult<void> {
      for (const std::string& member : members) RETURN_IF_ERROR(t.insert(backend::set_member_key("s", member), "1"));
      return {};
    })));
  }
  // Fail the nth page read from the first onwards: each run either lists
  // every member or fails; some fail inside the walk itself.
  bool failed_in_walk = false;
  for (std::uint64_t n = 1; n <= 12; ++n) {
    auto plan = std::make_shared<zelk::testing::FaultPlan>();
    Backend db = open_over(plan);
    plan->fail_nth(zelk::testing::StorageOp::Read, n, true);
    auto listed = run(db.read([](backend::ReadTable& t) { return backend::set_member_ciphers(t, "s"); }));
    if (listed) {
      EXPECT_EQ(listed->size(), 2000u) << "read " << n;
      continue;
    }
    failed_in_walk |= listed.error().text().starts_with("zelk storage error: ");
    EXPECT_TRUE(db.needs_reopen()) << "read " << n << ": " << listed.error().text();
  }
  EXPECT_TRUE(failed_in_walk);
}

// On a full disk: once a commit failed, each write is answered OK only
// after a durable commit holds it, and refused with the cause until the file
// can be written again; reads go on in the failed engine meanwhile. The
// first durable commit that succeeds ends that state. (One coroutine, so
// that no durable follow-up runs between a write and its check.)
TEST_F(BackendTest, AfterAFailedCommitWritesAreAnsweredOnlyOnceDurable) {
  FailingStorage storage;
  storage.plan->error_code = ENOSPC;
  Backend db = storage.open(path_, {.durable_interval = 1h});
  const auto text = [](const auto& result) { return result ? std::string("ok") : result.error().text(); };
  const std::string full = "No space left on device";
  run([&]() -> asio::awaitable<void> {
    auto written = co_await set_string(db, "durable", "1");
    EXPECT_EQ(text(written), "ok");
    written = co_await db.commit_durably();
    EXPECT_EQ(text(written), "ok");
    written = co_await set_string(db, "acknowledged", "2");
    EXPECT_EQ(text(written), "ok");
    storage.plan->fail_nth(zelk::testing::StorageOp::Write, 1, true);
    written = co_await db.commit_durably();
    EXPECT_NE(text(written).find(full), std::string::npos) << text(written);
    EXPECT_TRUE(db.needs_reopen());
    EXPECT_EQ(db.write_durability(), CommitDurability::Durable);
    auto read = co_await get(db, "durable");
    EXPECT_EQ(read.value_or("failed"), "1");
    read = co_await get(db, "acknowledged");
    EXPECT_EQ(read.value_or("failed"), "2");
    for (int i = 0; i < 3; ++i) {
      written = co_await set_string(db, "refused", "3");
      EXPECT_NE(text(written).find(full), std::string::npos) << text(written);
    }
    storage.plan->clear();
    written = co_await set_string(db, "after", "4");
    EXPECT_EQ(text(written), "ok");
    EXPECT_EQ(storage.durable_value(path_, "after"), "4") << "answered before it was durable";
    EXPECT_FALSE(db.needs_reopen());
    written = co_await set_string(db, "paced", "5");
    EXPECT_EQ(text(written), "ok");
    EXPECT_EQ(storage.durable_value(path_, "paced"), std::nullopt) << "the durable-only state did not end";
    read = co_await get(db, "paced");
    EXPECT_EQ(read.value_or("failed"), "5");
    written = co_await db.close();
    EXPECT_EQ(text(written), "ok");
  }());
}

// The sync of a durable batch is made without the engine lock: while it
// runs, reads are answered and the next batch applies and commits, and
// neither batch is answered before the sync is done.
TEST_F(BackendTest, ADurableCommitsSyncHoldsUpOnlyItsOwnWriters) {
  GatedBackend gated;
  auto& storage = gated.storage;
  Backend db = gated.open(path_, {.durable_interval = 1h});
  run([&]() -> asio::awaitable<void> {
    // The pacing makes the 101st write of a burst durable.
    co_await write_burst(db, "k", 100);
    storage->set_open(false);
    std::atomic<int> answered{0};
    const auto writer = [&](std::string key) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await set_string(db, key, "w"));
      answered.fetch_add(1);
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, writer("durable"), asio::detached);
    EXPECT_TRUE(co_await gated.reach_sync());
    if (!storage->in_sync()) {
      storage->set_open(true);
      co_return;
    }
    auto read = co_await get(db, "durable");
    EXPECT_EQ(read.value_or("failed"), "w");
    asio::co_spawn(executor, writer("next"), asio::detached);
    for (int i = 0; i < 500; ++i) {
      read = co_await get(db, "next");
      if (read && *read) break;
      co_await sleep_for(10ms);
    }
    EXPECT_EQ(read.value_or("failed"), "w") << "the next batch did not commit beside the sync";
    // The next batch is non-durable: it owes nothing to the sync.
    for (int i = 0; i < 500 && answered.load() < 1; ++i) co_await sleep_for(10ms);
    co_await sleep_for(50ms);
    EXPECT_EQ(answered.load(), 1) << "the durable write was answered before its sync";
    storage->set_open(true);
    for (int i = 0; i < 500 && answered.load() < 2; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(answered.load(), 2);
    EXPECT_TRUE(co_await db.close());
  }());
  gated.expect_all_durable();
}

// While a durable commit's sync is under way the count rule waits for it,
// so no durable commit queues behind it; the time rule does not wait.
TEST_F(BackendTest, ThePacingCountWaitsForASyncUnderWay) {
  GatedBackend gated;
  auto& storage = gated.storage;
  Backend db = gated.open(path_, {.durable_interval = 1h});
  run([&]() -> asio::awaitable<void> {
    co_await write_burst(db, "k", 100);
    storage->set_open(false);
    bool answered = false;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await set_string(db, "durable", "v"));
      answered = true;
    }, asio::detached);
    EXPECT_TRUE(co_await gated.reach_sync());
    // The 101st of these would have been durable, and waited at the gate.
    int written = 0;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        EXPECT_TRUE(co_await set_string(db, "j" + std::to_string(i), "v"));
        ++written;
      }
    }, asio::detached);
    for (int i = 0; i < 500 && written < 150; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(written, 150) << "a write waited for the sync under way";
    EXPECT_FALSE(answered);
    storage->set_open(true);
    for (int i = 0; i < 500 && (!answered || written < 150); ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(answered);
    EXPECT_EQ(db.write_durability(), CommitDurability::Durable) << "the count waited past the sync";
    EXPECT_TRUE(co_await db.close());
  }());
  gated.expect_all_durable();
}

// Writers on a thread of their own that queue behind the batch of a
// leader whose work waits for them: the drain then commits them together.
struct Followers {
  explicit Followers(Backend& d) : db(d), thread([this] { io.run(); }) {}
  ~Followers() {
    work.reset();
    thread.join();
  }

  // The leader's work: it stores "leader" once `count` followers queued.
  Backend::WriteWork leader_work(int count) {
    return [this, count](backend::WriteTable& t) -> BackendResult<void> {
      std::atomic<bool> queued{false};
      asio::post(io, [this, count, &queued] {
        for (int i = 0; i < count; ++i) {
          asio::co_spawn(io, follow("follower" + std::to_string(i)), asio::detached);
        }
        // Each follower has queued once this runs, on the same thread.
        asio::post(io, [&queued] { queued.store(true); });
      });
      while (!queued.load()) std::this_thread::sleep_for(1ms);
      return backend::store_string(t, "leader", "v");
    };
  }
  asio::awaitable<void> follow(std::string key) {
    auto store = [this, &key](backend::WriteTable& t) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      return backend::store_string(t, key, "v");
    };
    auto stored = co_await db.write(store);
    EXPECT_TRUE(stored);
    answered.fetch_add(1);
  }

  Backend& db;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;  // where the followers' works ran
  std::thread thread;
};

asio::awaitable<void> wait_until_stored(Backend& db, std::string key) {
  for (int i = 0; i < 500; ++i) {
    auto read = co_await get(db, key);
    if (read && *read) co_return;
    co_await sleep_for(10ms);
  }
}

// Every writer of a durable batch, not only the one whose task makes its
// sync, is answered once the sync is done, so that a failed sync reaches
// each of them.
TEST_F(BackendTest, ADurableBatchsWritersAreAnsweredOnceItsSyncIsDone) {
  struct Case {
    const char* name;
    bool always_durable;
  };
  const Case cases[] = {{"paced", false}, {"always durable", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedBackend gated;
    auto& storage = gated.storage;
    Backend db = gated.open(path_, {.always_durable = c.always_durable, .durable_interval = 1h});
    Followers followers(db);
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      storage->set_open(false);
      // The pacing makes the 101st commit of a burst durable: the followers'.
      if (!c.always_durable) {
        co_await write_burst(db, "j", 99);
      }
      asio::co_spawn(executor, db.write(followers.leader_work(3)), asio::detached);
      co_await wait_until_stored(db, "follower2");
      EXPECT_EQ((co_await get(db, "follower2")).value_or("failed"), "v");
      for (int i = 0; i < 100 && followers.answered.load() < 3; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(followers.answered.load(), 0) << "answered before the sync";
      storage->set_open(true);
      for (int i = 0; i < 500 && followers.answered.load() < 3; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(followers.answered.load(), 3);
      EXPECT_TRUE(co_await db.close());
    }());
    gated.expect_all_durable();
  }
}

// With the commit threads started, the batch that queued behind a leader's
// commits on one of them, and everything is answered and stored.
TEST_F(BackendTest, QueuedBatchesCommitOnTheCommitThreads) {
  backend::start_commit_threads(2);
  {
    Backend db = open({.durable_interval = 1h});
    Followers followers(db);
    run([&]() -> asio::awaitable<void> {
      auto lead = followers.leader_work(20);
      auto led = co_await db.write(std::move(lead));
      EXPECT_TRUE(led);
      for (int i = 0; i < 500 && followers.answered.load() < 20; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(followers.answered.load(), 20);
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ((co_await get(db, "follower" + std::to_string(i))).value_or("failed"), "v") << i;
      }
      EXPECT_TRUE(co_await db.close());
    }());
    std::lock_guard lock(followers.mutex);
    EXPECT_FALSE(followers.threads.contains(followers.thread.get_id()));
    EXPECT_FALSE(followers.threads.contains(std::this_thread::get_id()));
  }
  backend::join_commit_threads();
  EXPECT_FALSE(backend::commit_executor());
}

}  // namespace
}  // namespace nuvrakv
