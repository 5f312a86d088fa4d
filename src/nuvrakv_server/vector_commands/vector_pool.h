#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv {

// The bounded pool of blocking threads on which the vector commands run, so
// that an index build or a long search holds none of the asynchronous
// runtime's threads and every other connection keeps being served.

// Starts the pool with `threads` threads. Without it, the first command
// starts the pool with one thread per CPU.
void start_vector_pool(std::size_t threads);

// The writes of one index: they run on the pool one at a time, in the order
// they came, and a write waiting for its turn holds no thread of the pool, so
// the commands of every other index keep running while one index builds.
class VectorWriteQueue {
 public:
  using Executor = asio::strand<asio::thread_pool::executor_type>;
  // The pool's executor that runs the queued writes (made on first use).
  Executor executor();

 private:
  std::once_flag made_;
  std::optional<Executor> strand_;
};

// Runs `work` on the pool; the awaiting coroutine resumes on its own
// executor with the reply. `work` runs entirely on one thread, as LMDB binds
// a transaction to its thread.
asio::awaitable<protocol::RespValue> run_on_vector_pool(std::function<protocol::RespValue()> work);
// As above, after the writes queued before it on `queue`.
asio::awaitable<protocol::RespValue> run_on_vector_pool(std::function<protocol::RespValue()> work,
                                                        VectorWriteQueue& queue);

// Waits for the work on the pool to end, after which the pool runs nothing
// more. At shutdown, once the runtime's threads have stopped and before the
// contexts the replies would resume on are destroyed.
void join_vector_pool();

}  // namespace nuvrakv
