#pragma once

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Why a listener could not start: the text its task logs.
struct ListenerError {
  std::string text;
};

// Binds a Unix-domain stream socket at `path` and serves connections until a
// shutdown message sent after the call began arrives; the socket file is removed before the bind and
// after the stop. A file at the path that is not a Unix socket is left alone
// and fails the bind. Accept errors are logged and retried after a pause.
asio::awaitable<std::expected<void, ListenerError>> run_unix_listener(std::string path,
                                                                      std::shared_ptr<const ServerState> state);

// Binds a TCP socket (address reuse on) at `address` ("host:port") and serves
// connections until a shutdown message arrives.
asio::awaitable<std::expected<void, ListenerError>> run_tcp_listener(std::string address,
                                                                     std::shared_ptr<const ServerState> state);

}  // namespace nuvrakv::server
