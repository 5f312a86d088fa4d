#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// The writes of one connection under way at once (requests for which
// `is_one_write` holds), oldest first. Each runs as its own task on the
// connection's executor behind the turn of the one before it
// (backend/write_turn.h), so they queue for the group commit together and
// in request order; the connection takes their replies in that order, and
// runs every other command only once this is empty. The tasks read the
// session and the state given here: the connection keeps both until
// `settle` has returned.
class CommandPipeline {
 public:
  // The most writes one connection has under way.
  static constexpr std::size_t kMaxWrites = 64;

  CommandPipeline(const ServerState& state, ClientSession& session) : state_(state), session_(session) {}
  CommandPipeline(const CommandPipeline&) = delete;
  CommandPipeline& operator=(const CommandPipeline&) = delete;

  bool empty() const { return running_.empty(); }
  bool full() const { return running_.size() >= kMaxWrites; }

  // Starts `request` behind the writes under way; the caller takes a reply
  // first when `full`.
  void start(const asio::any_io_executor& executor, PreparedRequest request);
  // The oldest write's reply once it is done (its commit included); throws
  // what its task threw.
  asio::awaitable<protocol::RespValue> take_reply();
  // Waits until every write started is done, dropping their replies.
  asio::awaitable<void> settle();

 private:
  struct Running;
  static asio::awaitable<void> run(std::shared_ptr<Running> running, const ServerState& state,
                                   ClientSession& session, PreparedRequest request);

  const ServerState& state_;
  ClientSession& session_;
  std::deque<std::shared_ptr<Running>> running_;
};

}  // namespace nuvrakv::server
