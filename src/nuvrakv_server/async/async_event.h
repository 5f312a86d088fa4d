#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::async {

// A one-shot event for coroutines on any thread: `wait` completes once `set`
// has been called (at once when it already was).
class AsyncEvent {
 public:
  void set() {
    std::vector<StoredCompletion<>> waiters;
    {
      std::lock_guard guard(mutex_);
      set_ = true;
      waiters = std::exchange(waiters_, {});
    }
    for (auto& waiter : waiters) waiter.complete();
  }

  bool is_set() const {
    std::lock_guard guard(mutex_);
    return set_;
  }

  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!set_) {
            waiters_.emplace_back(std::move(handler));
            return;
          }
          guard.unlock();
          StoredCompletion<>(std::move(handler)).complete();
        },
        asio::use_awaitable);
  }

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<StoredCompletion<>> waiters_;
};

}  // namespace nuvrakv::async
