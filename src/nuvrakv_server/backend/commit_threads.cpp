#include "src/nuvrakv_server/backend/commit_threads.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <asio/thread_pool.hpp>

namespace nuvrakv::backend {
namespace {

struct PoolSlot {
  std::mutex mutex;
  std::unique_ptr<asio::thread_pool> pool;
};

PoolSlot& slot() {
  static PoolSlot slot;
  return slot;
}

}  // namespace

void start_commit_threads(std::size_t threads) {
  PoolSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.pool) s.pool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(threads, 1));
}

std::optional<asio::any_io_executor> commit_executor() {
  PoolSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.pool) return std::nullopt;
  return asio::any_io_executor(s.pool->get_executor());
}

void join_commit_threads() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    PoolSlot& s = slot();
    std::lock_guard lock(s.mutex);
    pool = std::move(s.pool);
  }
  // Drains still under way start no more drains here; what queues behind
  // them from now on commits on the leader's thread.
  if (pool) pool->join();
}

}  // namespace nuvrakv::backend
