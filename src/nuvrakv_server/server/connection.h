#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// How one connection ended, when it was not an ordinary end of input.
struct ConnectionError {
  std::string text;     // the line "Client error: {}" shows
  bool logged = true;   // false for a reset by the peer, which is not logged
};

// Serves one accepted connection: reads requests, executes them one after the
// other and writes their replies in request order. Pipelined writes (see
// `may_overlap`) are the exception: each starts once the one before it has
// queued for its commit, so they share commits (command_pipeline.h), and
// every other command waits for them all. Replies of requests that
// arrived together are written with one flush before the next read. Ends with
// nothing at end of input (a partial request is dropped) or once QUIT's reply
// is written (requests after it are dropped unanswered), or with the error
// that ended it: a protocol error (no reply is sent) or a socket error.
template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> handle_connection(Socket& socket, ServerState state);

// The task body of one connection: refuses it when `max_clients` connections
// are being served already, else runs `handle_connection` and logs its error.
template <typename Socket>
asio::awaitable<void> run_connection(Socket socket, ServerState state);

// The number of connections being served right now, across all listeners.
std::size_t live_connections();

// A system error as the log shows it: its message, then " (os error N)".
std::string describe_error(const std::error_code& ec);

}  // namespace nuvrakv::server
