#pragma once

#include <expected>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "src/main/cli.h"
#include "src/nuvrakv_server/server/listener.h"

namespace nuvrakv::app {

// How a server that started stopped again.
enum class StopOutcome {
  Stopped,         // Ctrl+C, SIGTERM or SHUTDOWN
  ListenerFailed,  // a listener could not start; its task logged why
};

// Why the server did not start: the text printed after "Error: ".
struct StartupFailure {
  std::string text;
};

// The main task, on the process's main thread: creates the directories and
// the shared state, prepares DB0, logs the banner, runs both listeners on
// the worker threads and waits for Ctrl+C, SIGTERM or the end of either listener, then
// removes the socket file and logs the final lines. `args` are validated.
asio::awaitable<std::expected<StopOutcome, StartupFailure>> async_main(
    Args args, std::shared_ptr<server::ConnectionExecutors> workers);

// A directory failure as printed after "Error: ": number, kind and message.
std::string describe_io_failure(const std::error_code& ec);

// `text` in double quotes, with quotes, backslashes and control characters
// escaped by a backslash.
std::string debug_quoted(std::string_view text);

}  // namespace nuvrakv::app
