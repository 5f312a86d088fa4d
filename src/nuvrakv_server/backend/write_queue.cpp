/*
 * Decides who leads a batch and parks everyone else. The queue, the leader flag and each write's
 * turn change only under one mutex, while handlers are resumed after it is released.
 */
#include "src/nuvrakv_server/backend/write_queue.h"

#include <utility>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace nuvrakv::backend {

asio::awaitable<bool> WriteQueue::join(PendingWrite& write) {
  bool lead = false;
  {
    std::lock_guard guard(mutex_);
    queued_.push_back(&write);
    // The old value decides: the first writer sees false and leads, later ones see true until
    // hand_off() finds the queue empty.
    lead = !std::exchange(leading_, true);
  }
  // Only now, with the write queued, may the client's next write go, so it lands behind this one.
  if (write.order) write.order->pass();
  if (lead) co_return true;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &write](auto handler) {
        std::unique_lock guard(mutex_);
        // The batch may have finished since the write was queued; wake() then found no handler to
        // resume, so parking now would wait forever.
        if (write.turn == PendingWrite::Turn::Wait) {
          write.wake.emplace(std::move(handler));
          return;
        }
        guard.unlock();
        async::StoredCompletion<>(std::move(handler)).complete();
      },
      asio::use_awaitable);
  co_return false;
}

std::vector<PendingWrite*> WriteQueue::take() {
  std::lock_guard guard(mutex_);
  return std::exchange(queued_, {});
}

bool WriteQueue::hand_off() {
  std::lock_guard guard(mutex_);
  leading_ = !queued_.empty();
  return leading_;
}

void WriteQueue::wake(const std::vector<PendingWrite*>& batch, const PendingWrite* leader) {
  std::vector<async::ParkedCoroutine> wakes;
  {
    std::lock_guard guard(mutex_);
    // Once its turn is set a member may go on at once: touch it no more.
    for (PendingWrite* write : batch) {
      if (write == leader) continue;
      write->turn = PendingWrite::Turn::Done;
      if (write->wake) wakes.push_back(*std::exchange(write->wake, std::nullopt));
    }
  }
  async::ParkedCoroutine::resume_all(std::move(wakes));
}

}  // namespace nuvrakv::backend
