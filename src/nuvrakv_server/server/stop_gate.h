#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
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
//
// Every command passes, from every worker thread: the passes held are
// counted in one slot per thread (threads share a slot only past
// `kSlots`), each on its own cache line, so passing never contends.
class StopGate {
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> held{0};
  };

 public:
  // Held for the whole of one command.
  class Pass {
   public:
    explicit Pass(Slot& slot) : slot_(&slot) {}
    Pass(Pass&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (slot_) slot_->held.fetch_sub(1, std::memory_order_release);
    }

   private:
    Slot* slot_;
  };

  // A pass, or none once `close` has begun.
  std::optional<Pass> enter();

  // Lets no more commands in, then waits until those inside have left, or
  // until `limit` has passed.
  asio::awaitable<void> close(std::chrono::milliseconds limit);

  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kSlots = 32;

  std::uint64_t held() const;

  alignas(64) std::atomic<bool> closed_{false};
  std::array<Slot, kSlots> slots_;
};

}  // namespace nuvrakv::server
