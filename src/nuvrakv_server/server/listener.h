#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Why a listener could not start: the text its task logs.
struct ListenerError {
  std::string text;
};

// The executors that connection tasks run on, handed out in turn. With one
// single-threaded context per worker, a connection stays on one thread and
// its reads and writes complete without a hand-off between threads.
class ConnectionExecutors {
 public:
  explicit ConnectionExecutors(std::vector<asio::any_io_executor> executors) : executors_(std::move(executors)) {}
  asio::any_io_executor next() {
    return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }

 private:
  std::vector<asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

// Binds a Unix-domain stream socket at `path` and serves connections until a
// shutdown message sent after the call began arrives; the socket file is removed before the bind and
// after the stop. A file at the path that is not a Unix socket is left alone
// and fails the bind. Accept errors are logged and retried after a pause.
// Connections run on `connections`, or without it on the listener's context.
asio::awaitable<std::expected<void, ListenerError>> run_unix_listener(
    std::string path, std::shared_ptr<const ServerState> state,
    std::shared_ptr<ConnectionExecutors> connections = nullptr);

// Binds a TCP socket (address reuse on) at `address` ("host:port") and serves
// connections until a shutdown message arrives.
asio::awaitable<std::expected<void, ListenerError>> run_tcp_listener(
    std::string address, std::shared_ptr<const ServerState> state,
    std::shared_ptr<ConnectionExecutors> connections = nullptr);

}  // namespace nuvrakv::server
