/*
 * Links turns into a chain in which each waits only for the one before. The waiter parks its
 * handler in the earlier turn, and pass() on that turn takes it out and completes it.
 */
#include "src/nuvrakv_server/backend/write_turn.h"

#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace nuvrakv::backend {

WriteTurn::WriteTurn(std::shared_ptr<WriteTurn> earlier) : earlier_(std::move(earlier)) {
  if (!earlier_) return;
  std::lock_guard guard(earlier_->mutex_);
  earlier_->followed_ = true;
}

asio::awaitable<void> WriteTurn::wait_for_earlier() {
  // Dropping the link makes a second call return at once and releases this turn's hold on the
  // earlier one.
  auto earlier = std::exchange(earlier_, nullptr);
  if (!earlier) co_return;
  {
    std::lock_guard guard(earlier->mutex_);
    if (earlier->passed_) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&earlier](auto handler) {
        std::unique_lock guard(earlier->mutex_);
        // Checked again because pass() may have run since the first check and would not look at
        // next_ again.
        if (!earlier->passed_) {
          earlier->next_.emplace(std::move(handler));
          return;
        }
        guard.unlock();
        async::StoredCompletion<>(std::move(handler)).complete();
      },
      asio::use_awaitable);
}

void WriteTurn::pass() {
  std::optional<async::StoredCompletion<>> next;
  {
    std::lock_guard guard(mutex_);
    if (passed_) return;
    passed_ = true;
    next = std::exchange(next_, std::nullopt);
  }
  // Completed with the mutex released, so the resumed write can lock this turn.
  if (next) next->complete();
}

bool WriteTurn::followed() const {
  std::lock_guard guard(mutex_);
  return followed_;
}

}  // namespace nuvrakv::backend
