#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace nuvrakv::async {

// A process-wide thread pool that is made on demand and let go at shutdown,
// used from any thread.
class ThreadPoolSlot {
 public:
  // The pool, made with `threads` threads (at least one) when there is none.
  asio::thread_pool& get_or_start(std::size_t threads) {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(threads, 1));
    return *pool_;
  }
  // The pool's executor; none while there is no pool.
  std::optional<asio::any_io_executor> executor() {
    std::lock_guard lock(mutex_);
    if (!pool_) return std::nullopt;
    return asio::any_io_executor(pool_->get_executor());
  }
  // The pool, if any, for its join; it stays in the slot.
  asio::thread_pool* get() {
    std::lock_guard lock(mutex_);
    return pool_.get();
  }
  // Takes the pool out, leaving the slot empty.
  std::unique_ptr<asio::thread_pool> take() {
    std::lock_guard lock(mutex_);
    return std::move(pool_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace nuvrakv::async
