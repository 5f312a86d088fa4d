#pragma once

#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace nuvrakv::server {

// Wakes the coroutines that wait for a change of state they share on one
// single-threaded executor. As with a condition variable, a waiter checks
// its condition before `wait` and again after it, since wake-ups may be
// spurious and a `notify` with nobody waiting is not kept.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    waiting_ = true;
    std::error_code cancelled;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }

  void notify() {
    if (std::exchange(waiting_, false)) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;  // never expires: `notify` cancels its waits
  bool waiting_ = false;      // a wait began since the last `notify`
};

}  // namespace nuvrakv::server
