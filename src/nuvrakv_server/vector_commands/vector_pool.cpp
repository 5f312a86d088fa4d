/*
 * Runs blocking vector work on one shared thread pool, either directly or through a queue's
 * strand, and hands the reply back to the awaiting coroutine.
 */
#include "src/nuvrakv_server/vector_commands/vector_pool.h"

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/async/thread_pool_slot.h"

namespace nuvrakv {
namespace {

async::ThreadPoolSlot& slot() {
  static async::ThreadPoolSlot slot;
  return slot;
}

asio::thread_pool& vector_pool() { return slot().get_or_start(std::thread::hardware_concurrency()); }

}  // namespace

void start_vector_pool(std::size_t threads) { slot().get_or_start(threads); }

VectorWriteQueue::Executor VectorWriteQueue::executor() {
  // Several commands may ask for the strand at the same moment; call_once makes them share one,
  // since two strands would let writes of one index overlap.
  std::call_once(made_, [this] { strand_.emplace(asio::make_strand(vector_pool())); });
  return *strand_;
}

namespace {

template <class Executor>
asio::awaitable<protocol::RespValue> run_on(Executor executor, std::function<protocol::RespValue()>& work) {
  // co_spawn keeps the lambda, and with it `work`, alive until it finished.
  co_return co_await asio::co_spawn(
      executor, [&work]() -> asio::awaitable<protocol::RespValue> { co_return work(); }, asio::use_awaitable);
}

}  // namespace

// `work` is taken by value so that it lives in this coroutine's frame while run_on holds only a
// reference to it.
asio::awaitable<protocol::RespValue> run_on_vector_pool(std::function<protocol::RespValue()> work) {
  co_return co_await run_on(vector_pool().get_executor(), work);
}

asio::awaitable<protocol::RespValue> run_on_vector_pool(std::function<protocol::RespValue()> work,
                                                        VectorWriteQueue& queue) {
  co_return co_await run_on(queue.executor(), work);
}

void join_vector_pool() {
  // A null pointer means there is no pool to join.
  if (asio::thread_pool* pool = slot().get()) pool->join();
}

}  // namespace nuvrakv
