#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::server {

// What a receiver of the shutdown broadcast yields. Every holder treats the
// three alike: any of them means "stop".
enum class ShutdownSignal {
  Message,  // a unit message was sent
  Lagged,   // more messages were sent than the capacity of 1 could keep
  Closed,   // every sender is gone
};

class ShutdownReceiver;

// The channel state shared by every sender and receiver. A message reaches
// only the receivers subscribed when it is sent; with no receiver it is lost.
// Invariant: the channel is closed exactly when `senders_` reaches 0.
class ShutdownBroadcast {
 public:
  struct Waiter {
    std::uint64_t id;
    std::uint64_t* seen;
    async::StoredCompletion<std::error_code, ShutdownSignal> completion;
  };

  void add_sender();
  void remove_sender();
  void send();
  std::uint64_t subscribe();
  void unsubscribe();
  // The signal for a receiver that has seen `seen` messages, if one is due.
  std::optional<ShutdownSignal> poll(std::uint64_t& seen);
  // Parks a waiter, or completes it at once when a signal is due.
  void wait(Waiter waiter);
  void cancel(std::uint64_t waiter_id);
  std::uint64_t next_waiter_id();

 private:
  std::optional<ShutdownSignal> poll_locked(std::uint64_t& seen) const;
  std::vector<std::pair<Waiter, ShutdownSignal>> take_due_waiters_locked();

  std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::uint64_t waiter_ids_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
};

// One sending end; copies are further senders of the same channel.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownBroadcast> channel);
  ShutdownSender(const ShutdownSender& other);
  ShutdownSender& operator=(const ShutdownSender& other);
  ShutdownSender(ShutdownSender&& other) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // A receiver that sees the messages sent from now on.
  ShutdownReceiver subscribe() const;
  void send() const;

 private:
  std::shared_ptr<ShutdownBroadcast> channel_;
};

// One receiving end, held by a listener or the idle-close task. Awaiting it
// (`receive`, or `async_receive` with any token, cancellable) yields the
// next signal. Not copyable; one wait at a time.
class ShutdownReceiver {
 public:
  ShutdownReceiver(std::shared_ptr<ShutdownBroadcast> channel, std::uint64_t seen);
  ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&&) = delete;
  ~ShutdownReceiver();

  std::optional<ShutdownSignal> try_receive();
  asio::awaitable<ShutdownSignal> receive();

  // Completion signature void(std::error_code, ShutdownSignal); the error is
  // asio::error::operation_aborted when the wait was cancelled.
  template <typename Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, ShutdownSignal)>(
        [this](auto handler) {
          const std::uint64_t id = channel_->next_waiter_id();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(channel_), id](asio::cancellation_type) {
              if (auto channel = weak.lock()) channel->cancel(id);
            });
          }
          channel_->wait({id, &seen_, async::StoredCompletion<std::error_code, ShutdownSignal>(std::move(handler))});
        },
        token);
  }

 private:
  std::shared_ptr<ShutdownBroadcast> channel_;
  std::uint64_t seen_;
};

// Creates the channel (capacity 1) with its first sender and receiver.
std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_broadcast();

// Sends the unit message; whether anyone receives it is not looked at.
void broadcast_shutdown(const ShutdownSender& sender);

}  // namespace nuvrakv::server
