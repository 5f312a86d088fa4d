#include "src/nuvrakv_server/server/stop_gate.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nuvrakv::server {
namespace {

// The stop happens once; a short poll spares the passes any wake-up work.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

}  // namespace

std::optional<StopGate::Pass> StopGate::enter() {
  // Counted first, so that `close` cannot miss a pass it did not refuse.
  if (state_.fetch_add(1, std::memory_order_acq_rel) & kClosed) {
    state_.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return Pass(*this);
}

asio::awaitable<void> StopGate::close(std::chrono::milliseconds limit) {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  while ((state_.load(std::memory_order_acquire) & ~kClosed) != 0 &&
         asio::steady_timer::clock_type::now() < deadline) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace nuvrakv::server
