#pragma once

#include <cstddef>
#include <functional>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv {

// The bounded pool of blocking threads on which the vector commands run, so
// that an index build or a long search holds none of the asynchronous
// runtime's threads and every other connection keeps being served.

// Starts the pool with `threads` threads. Without it, the first command
// starts the pool with one thread per CPU.
void start_vector_pool(std::size_t threads);

// Runs `work` on the pool; the awaiting coroutine resumes on its own
// executor with the reply. `work` runs entirely on one thread, as LMDB binds
// a transaction to its thread.
asio::awaitable<protocol::RespValue> run_on_vector_pool(std::function<protocol::RespValue()> work);

// Waits for the work on the pool to end, after which the pool runs nothing
// more. At shutdown, once the runtime's threads have stopped and before the
// contexts the replies would resume on are destroyed.
void join_vector_pool();

}  // namespace nuvrakv
