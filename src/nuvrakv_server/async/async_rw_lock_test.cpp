/*
 * These tests drive AsyncRwLock through its immediate calls, try_read and try_write, and its
 * awaited ones, read and write. The first two fix the sharing and queueing rules on one thread,
 * with every step in a known order. The last two put many coroutines on several threads and keep
 * atomic counters beside the lock, so that an overlap shows up as a nonzero count, and a lost
 * increment as a wrong final value.
 */
#include "src/nuvrakv_server/async/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace nuvrakv::async {
namespace {

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock<int> lock(0);
  auto first = lock.try_read();
  auto second = lock.try_read();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(lock.try_write());
  first.reset();
  second.reset();
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  **writer = 5;
  EXPECT_FALSE(lock.try_read());
  writer.reset();
  EXPECT_EQ(**lock.try_read(), 5);
}

TEST(AsyncRwLock, WaitingWriterIsServedBeforeLaterReaders) {
  asio::io_context io;
  AsyncRwLock<std::vector<char>> lock;
  std::optional<AsyncRwLock<std::vector<char>>::ReadGuard> held = lock.try_read();
  // The closure is a named local because the coroutine reaches its captures through it, also after
  // it has been suspended.
  auto writer = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    guard->push_back('w');
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    // A read guard gives const access; the cast lets the reader record its turn. No other
    // coroutine holds the lock then.
    const_cast<std::vector<char>&>(*guard).push_back('r');
  };
  asio::co_spawn(io, writer(), asio::detached);
  // Runs the writer until it waits behind `held`, so that it is queued before the reader is even
  // spawned.
  io.poll();
  asio::co_spawn(io, reader(), asio::detached);
  io.poll();
  EXPECT_FALSE(lock.try_read());  // a writer waits: new readers queue
  held.reset();
  io.run();
  EXPECT_EQ(**lock.try_read(), (std::vector<char>{'w', 'r'}));
}

TEST(AsyncRwLock, WritersAreMutuallyExclusiveAcrossThreads) {
  asio::thread_pool pool(6);
  AsyncRwLock<long> lock(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 50; ++t) {
    tasks.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            {
              // The inner scope frees this guard before the read below is awaited; otherwise the
              // task would wait for itself.
              auto guard = co_await lock.write();
              if (inside.fetch_add(1) != 0) overlap = true;
              ++*guard;
              inside.fetch_sub(1);
            }
            auto reading = co_await lock.read();
            if (*reading < 0) overlap = true;
          }
        },
        asio::use_future));
  }
  for (auto& t : tasks) t.get();
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(**lock.try_read(), 50 * 200);
}

// Readers and writers on several single-threaded contexts, as the server's
// workers run them: no reader overlaps a writer, and no release that races
// a waiter being queued leaves it waiting for ever.
TEST(AsyncRwLock, MixedHoldersAcrossContextsNeverOverlapOrHang) {
  constexpr int kContexts = 6, kTasksPerContext = 8, kRounds = 2000;
  AsyncRwLock<long> lock(0);
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::future<void>> tasks;
  for (int c = 0; c < kContexts; ++c) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int t = 0; t < kTasksPerContext; ++t) {
      const bool writes_often = t % 4 == 0;
      tasks.push_back(asio::co_spawn(
          *contexts.back(),
          [&, writes_often]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              if (writes_often && i % 8 == 0) {
                auto guard = co_await lock.write();
                // Each side raises its own count before it loads the other's, so of two
                // overlapping holders at least one sees the other. Readers may share, so they
                // check only `writers`.
                if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                ++*guard;
                writers.fetch_sub(1);
              } else {
                auto guard = co_await lock.read();
                readers.fetch_add(1);
                if (writers.load() != 0) overlap = true;
                readers.fetch_sub(1);
              }
            }
          },
          asio::use_future));
    }
  }
  std::vector<std::thread> threads;
  // Started after the spawning, since run() returns at once on a context without work.
  for (auto& context : contexts) threads.emplace_back([c = context.get()] { c->run(); });
  for (auto& task : tasks) {
    if (task.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      for (auto& context : contexts) context->stop();
      // Joined before FAIL returns: destroying a joinable std::thread terminates the process.
      for (auto& thread : threads) thread.join();
      FAIL() << "a waiter was never admitted";
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  // Tasks 0 and 4 of each context write in every eighth round: 6 * 2 * 250 = 3000 increments.
  EXPECT_EQ(**lock.try_write(), kContexts * (kTasksPerContext / 4) * (kRounds / 8));
}

}  // namespace
}  // namespace nuvrakv::async
