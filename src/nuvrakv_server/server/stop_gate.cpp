#include "src/nuvrakv_server/server/stop_gate.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nuvrakv::server {
namespace {

// The stop happens once; a short poll spares the passes any wake-up work.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// This thread's slot number, handed out in the order threads first pass.
std::size_t thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

std::optional<StopGate::Pass> StopGate::enter() {
  // Counted before the closed flag is read, and `close` sets the flag
  // before it counts (both in the one sequentially consistent order): a
  // pass that `close` does not count has seen the flag.
  Slot& slot = slots_[thread_slot() % kSlots];
  slot.held.fetch_add(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) {
    slot.held.fetch_sub(1, std::memory_order_release);
    return std::nullopt;
  }
  return Pass(slot);
}

std::uint64_t StopGate::held() const {
  std::uint64_t total = 0;
  for (const Slot& slot : slots_) total += slot.held.load(std::memory_order_seq_cst);
  return total;
}

asio::awaitable<void> StopGate::close(std::chrono::milliseconds limit) {
  closed_.store(true, std::memory_order_seq_cst);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  while (held() != 0 && asio::steady_timer::clock_type::now() < deadline) {
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace nuvrakv::server
