#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

namespace nuvrakv::server {

// The reply to a command refused once the stop has begun.
inline constexpr std::string_view kShuttingDownReply = "ERR server is shutting down";

// Lets commands that use a database in until the server begins to stop, and
// lets the stop wait for those already in: they finish and are answered
// before the databases are closed. Safe from any thread.
class StopGate {
 public:
  // Held for the whole of one command.
  class Pass {
   public:
    explicit Pass(StopGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->state_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    StopGate* gate_;
  };

  // A pass, or none once `close` has begun.
  std::optional<Pass> enter();

  // Lets no more commands in, then waits until those inside have left, or
  // until `limit` has passed.
  asio::awaitable<void> close(std::chrono::milliseconds limit);

  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  // The closed bit, and below it the number of passes held.
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace nuvrakv::server
