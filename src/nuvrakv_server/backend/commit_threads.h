#pragma once

#include <cstddef>
#include <optional>

#include <asio/any_io_executor.hpp>

namespace nuvrakv::backend {

// The threads that commit the write batches which queue behind a writer's
// own. On a connection thread such a batch would wait behind that thread's
// replies and reads while the engine lock sits idle. The runtime starts them
// and joins them at shutdown, after its connection threads stopped and
// before their contexts are destroyed; without them (tests, tools), queued
// batches commit on the leader's own thread.
void start_commit_threads(std::size_t threads);

// The threads' executor; none unless started, and none once joined.
std::optional<asio::any_io_executor> commit_executor();

// Waits for the batches under way to end, then lets the threads go; they
// may be started again.
void join_commit_threads();

}  // namespace nuvrakv::backend
