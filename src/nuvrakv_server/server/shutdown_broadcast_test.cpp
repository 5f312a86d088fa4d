/*
 * Exercises the shutdown channel both by polling and through asio waits. The polling cases fix
 * which signal follows from a given order of subscribing, sending and dropping senders. The
 * asynchronous ones check that parked waits wake across threads and that a cancelled wait leaves
 * its receiver usable.
 */
#include "src/nuvrakv_server/server/shutdown_broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "src/nuvrakv_server/testing/run_awaitable.h"

namespace nuvrakv::server {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownBroadcast, MessageReachesOnlyReceiversSubscribedBeforeTheSend) {
  auto [sender, first] = make_shutdown_broadcast();
  {
    // Moving the receiver into this scope ends the subscription at the brace, since the moved-from
    // one no longer counts.
    ShutdownReceiver dropped = std::move(first);
  }
  broadcast_shutdown(sender);  // no receiver: delivers nothing, no error
  auto late = sender.subscribe();
  EXPECT_FALSE(late.try_receive());
  broadcast_shutdown(sender);
  EXPECT_EQ(late.try_receive(), ShutdownSignal::Message);
  EXPECT_FALSE(late.try_receive());
}

TEST(ShutdownBroadcast, CapacityOneReportsMissedMessages) {
  auto [sender, receiver] = make_shutdown_broadcast();
  sender.send();
  sender.send();
  sender.send();
  // Three messages against a capacity of one: Lagged stands for the two lost, and the newest is
  // still delivered next.
  EXPECT_EQ(receiver.try_receive(), ShutdownSignal::Lagged);
  EXPECT_EQ(receiver.try_receive(), ShutdownSignal::Message);
  EXPECT_FALSE(receiver.try_receive());
}

TEST(ShutdownBroadcast, ClosesWhenTheLastSenderIsGone) {
  auto [sender, receiver] = make_shutdown_broadcast();
  std::optional<ShutdownSender> copy(sender);
  { ShutdownSender moved = std::move(sender); }
  // The copy still counts as a sender after the moved one has died, so the channel is open and
  // nothing is due.
  EXPECT_FALSE(receiver.try_receive());
  copy.reset();
  EXPECT_EQ(receiver.try_receive(), ShutdownSignal::Closed);
}

TEST(ShutdownBroadcast, WaitingReceiversWakeOnASendFromAnotherThread) {
  auto [sender, unused] = make_shutdown_broadcast();
  asio::thread_pool pool(4);
  std::vector<std::future<ShutdownSignal>> waits;
  std::vector<ShutdownReceiver> receivers;
  for (int i = 0; i < 8; ++i) receivers.push_back(sender.subscribe());
  // Started after the vector is full, because growing it would move receivers that running waits
  // point to.
  for (auto& r : receivers) waits.push_back(asio::co_spawn(pool, r.receive(), asio::use_future));
  // Gives the waits time to park. The result does not depend on it, as the receivers subscribed
  // before the send and a late wait would find the message due.
  std::this_thread::sleep_for(20ms);
  std::thread([&] { sender.send(); }).join();
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.get(), ShutdownSignal::Message);
  }
  pool.join();
}

TEST(ShutdownBroadcast, WaitCanBeCancelledAndTheReceiverReused) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, receiver] = make_shutdown_broadcast();
  const bool timer_won = testing::run_awaitable([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // The operator cancels the losing side and waits for it to finish, so no wait is left parked
    // when this returns. Index 0 is the timer.
    auto first = co_await (timer.async_wait(asio::use_awaitable) || receiver.receive());
    co_return first.index() == 0;
  }());
  EXPECT_TRUE(timer_won);
  // Sent while nobody waits: the cancelled wait did not advance the receiver's count, so the next
  // receive finds the message at once.
  sender.send();
  EXPECT_EQ(testing::run_awaitable(receiver.receive()), ShutdownSignal::Message);
}

}  // namespace
}  // namespace nuvrakv::server
