#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace nuvrakv::testing {

// Runs one coroutine to its end on a private io_context and returns its
// result (rethrowing what it threw).
template <typename T>
T run_awaitable(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace nuvrakv::testing
