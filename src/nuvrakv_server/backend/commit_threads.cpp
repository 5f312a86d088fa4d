#include "src/nuvrakv_server/backend/commit_threads.h"

#include "src/nuvrakv_server/async/thread_pool_slot.h"

namespace nuvrakv::backend {
namespace {

async::ThreadPoolSlot& slot() {
  static async::ThreadPoolSlot slot;
  return slot;
}

}  // namespace

void start_commit_threads(std::size_t threads) { slot().get_or_start(threads); }

std::optional<asio::any_io_executor> commit_executor() { return slot().executor(); }

void join_commit_threads() {
  // Drains still under way start no more drains here; what queues behind
  // them from now on commits on the leader's thread.
  if (auto pool = slot().take()) pool->join();
}

}  // namespace nuvrakv::backend
