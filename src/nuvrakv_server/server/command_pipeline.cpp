/*
 * Runs a connection's writes as overlapping tasks, each sharing one `Running` record with the
 * queue: the task leaves its reply or exception there and sets `done`, and the connection collects
 * the records from the front.
 */
#include "src/nuvrakv_server/server/command_pipeline.h"

#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "src/nuvrakv_server/backend/write_turn.h"
#include "src/nuvrakv_server/async/async_event.h"

namespace nuvrakv::server {

struct CommandPipeline::Running {
  explicit Running(std::shared_ptr<backend::WriteTurn> earlier)
      : turn(std::make_shared<backend::WriteTurn>(std::move(earlier))) {}

  std::shared_ptr<backend::WriteTurn> turn;
  async::AsyncEvent done;
  std::optional<protocol::RespValue> reply;
  std::exception_ptr failure;
};

void CommandPipeline::start(const asio::any_io_executor& executor, PreparedRequest request) {
  // Links each turn to the one before it; the first in an empty queue has none to wait for.
  auto running = std::make_shared<Running>(running_.empty() ? nullptr : running_.back()->turn);
  running_.push_back(running);
  asio::co_spawn(executor, run(std::move(running), state_, session_, std::move(request)), asio::detached);
}

// A one-write command changes the session only by deriving its rights
// afresh before its checks, when the writes before it are past theirs.
asio::awaitable<void> CommandPipeline::run(std::shared_ptr<Running> running, const ServerState& state,
                                           ClientSession& session, PreparedRequest request) {
  try {
    co_await running->turn->wait_for_earlier();
    running->reply = co_await execute_prepared(state, session, std::move(request),
                                               running->turn.get());
  } catch (...) {
    running->failure = std::current_exception();
  }
  // Reached on failure too: a turn never passed would hold up the writes behind it, and an unset
  // `done` the connection.
  running->turn->pass();
  running->done.set();
}

asio::awaitable<protocol::RespValue> CommandPipeline::take_reply() {
  auto running = std::move(running_.front());
  running_.pop_front();
  if (!running->done.is_set()) co_await running->done.wait();
  if (running->failure) std::rethrow_exception(running->failure);
  co_return std::move(*running->reply);
}

asio::awaitable<void> CommandPipeline::settle() {
  for (; !running_.empty(); running_.pop_front()) {
    // The record leaves the queue only after the wait, so `empty` stays false until the last task
    // is done.
    if (!running_.front()->done.is_set()) co_await running_.front()->done.wait();
  }
}

}  // namespace nuvrakv::server
