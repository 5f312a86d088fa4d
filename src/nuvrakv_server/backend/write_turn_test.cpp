/*
 * Checks the order of linked turns through a real database, and the resuming of parked coroutines
 * across threads. The first test runs its coroutines on one context, so their interleaving is
 * fixed by the turns and one event; the second gives each context a thread of its own.
 */
#include "src/nuvrakv_server/backend/write_turn.h"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "src/nuvrakv_server/async/async_event.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using backend::WriteTurn;

// One client's pipeline: the first write waits (as for a lock) before it
// writes, the third command ends without writing; the writes after each
// still come in the client's order, and every one shares the database.
TEST(WriteTurnTest, WritesQueueInTheClientsOrderWhateverHoldsTheEarlierOnes) {
  zelk::testing::TempDir dir;
  DataStore db = testing::open_backend_or_die(dir.path() / "db1.zelk");
  asio::io_context io;
  // Building each turn marks the one before it as followed, so only `fourth` ends up without a
  // follower.
  auto first = std::make_shared<WriteTurn>();
  auto second = std::make_shared<WriteTurn>(first);
  auto third = std::make_shared<WriteTurn>(second);
  auto fourth = std::make_shared<WriteTurn>(third);
  async::AsyncEvent held;
  std::vector<std::string> pushed;
  auto push = [&](std::shared_ptr<WriteTurn> turn, std::string element, bool wait) -> asio::awaitable<void> {
    co_await turn->wait_for_earlier();
    if (wait) co_await held.wait();
    // push() never calls pass() itself: the later writes can go only because the write made
    // through `mine` passes the turn.
    DataStore mine = db.in_turn(*turn);
    std::vector<std::string> elements(1, element);
    EXPECT_TRUE(co_await mine.rpush("list", std::move(elements)));
    pushed.push_back(element);
  };
  auto write_nothing = [&](std::shared_ptr<WriteTurn> turn) -> asio::awaitable<void> {
    co_await turn->wait_for_earlier();
    turn->pass();
    turn->pass();  // a second pass changes nothing
  };
  // Spawned last to first: arrival order alone would give 4, 2, 1, so the expected 1, 2, 4 can
  // come only from the links.
  asio::co_spawn(io, push(fourth, "4", false), asio::detached);
  asio::co_spawn(io, write_nothing(third), asio::detached);
  asio::co_spawn(io, push(second, "2", false), asio::detached);
  asio::co_spawn(io, push(first, "1", true), asio::detached);
  // Runs all that can run: the first write parks on the event and the others behind its turn, so
  // nothing is pushed yet.
  io.poll();
  EXPECT_TRUE(pushed.empty());
  held.set();
  io.run();
  EXPECT_EQ(pushed, (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(testing::run(db.lrange("list", 0, -1)).value(), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_TRUE(first->followed());
  EXPECT_TRUE(third->followed());
  EXPECT_FALSE(fourth->followed());
}

// Coroutines parked on three single-threaded contexts are each resumed on
// their own context's thread, none lost, none twice.
TEST(ParkedCoroutineTest, ResumeAllResumesEachOnItsOwnExecutor) {
  constexpr int kContexts = 3;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::mutex mutex;
  std::vector<async::ParkedCoroutine> parked;
  std::vector<std::pair<int, std::thread::id>> resumed;  // context, thread
  for (int i = 0; i < 10; ++i) {
    // Since 7 leaves 1 when divided by 3, this goes 0, 1, 2, 0 and so on: context 0 gets four
    // coroutines, the others three each.
    const int at = (i * 7) % kContexts;
    asio::co_spawn(*contexts[at], [&, at]() -> asio::awaitable<void> {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            std::lock_guard guard(mutex);
            parked.emplace_back(std::move(handler));
          },
          asio::use_awaitable);
      std::lock_guard guard(mutex);
      resumed.emplace_back(at, std::this_thread::get_id());
    }, asio::detached);
    // Runs the coroutine on the test's thread up to its parking place. The restart clears a
    // stopped state, in which the later run() would return at once.
    contexts[at]->poll();
    contexts[at]->restart();
  }
  ASSERT_EQ(parked.size(), 10u);
  std::vector<std::thread::id> threads(kContexts);
  std::vector<std::thread> runners;
  for (int i = 0; i < kContexts; ++i) {
    runners.emplace_back([&, i] {
      {
        std::lock_guard guard(mutex);
        // Recorded before run(), so the id is known before any coroutine resumes on this thread.
        threads[i] = std::this_thread::get_id();
      }
      contexts[i]->run();
    });
  }
  std::vector<async::ParkedCoroutine> all;
  {
    std::lock_guard guard(mutex);
    all = std::move(parked);
  }
  async::ParkedCoroutine::resume_all(std::move(all));
  for (auto& runner : runners) runner.join();
  // The runners are joined, so both vectors can be read without the mutex. A lost coroutine would
  // make this less than ten, one resumed twice more.
  ASSERT_EQ(resumed.size(), 10u);
  for (const auto& [at, thread] : resumed) EXPECT_EQ(thread, threads[at]) << "context " << at;
}

}  // namespace
}  // namespace nuvrakv
