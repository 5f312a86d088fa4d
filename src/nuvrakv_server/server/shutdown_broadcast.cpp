/*
 * Carries the stop signal from senders to receivers by counting messages instead of storing them.
 * Each receiver remembers the count it has seen, and comparing that with the channel's total
 * decides which signal is due. A wait with nothing due is parked until a send, the loss of the
 * last sender or a cancel takes it out. One mutex guards the counts and the parked waiters, and
 * completions run after it is released.
 */
#include "src/nuvrakv_server/server/shutdown_broadcast.h"

namespace nuvrakv::server {

void ShutdownBroadcast::add_sender() {
  std::lock_guard guard(mutex_);
  ++senders_;
}

void ShutdownBroadcast::remove_sender() {
  std::vector<std::pair<Waiter, ShutdownSignal>> woken;
  {
    std::lock_guard guard(mutex_);
    if (--senders_ == 0) woken = take_due_waiters_locked();
  }
  // Completed outside the lock, because a resumed handler may call back into this channel and the
  // mutex is not recursive.
  for (auto& [w, signal] : woken) w.completion.complete({}, signal);
}

void ShutdownBroadcast::send() {
  std::vector<std::pair<Waiter, ShutdownSignal>> woken;
  {
    std::lock_guard guard(mutex_);
    if (receivers_ == 0) return;
    ++sent_;
    woken = take_due_waiters_locked();
  }
  for (auto& [w, signal] : woken) w.completion.complete({}, signal);
}

std::uint64_t ShutdownBroadcast::subscribe() {
  std::lock_guard guard(mutex_);
  ++receivers_;
  // Starting at the current total hides earlier messages from the new receiver.
  return sent_;
}

void ShutdownBroadcast::unsubscribe() {
  std::lock_guard guard(mutex_);
  --receivers_;
}

std::optional<ShutdownSignal> ShutdownBroadcast::poll(std::uint64_t& seen) {
  std::lock_guard guard(mutex_);
  return poll_locked(seen);
}

std::optional<ShutdownSignal> ShutdownBroadcast::poll_locked(std::uint64_t& seen) const {
  // After three sends to a receiver at 0, the gap of 3 yields Lagged and moves `seen` to 2; the
  // next poll yields Message and moves it to 3. `seen` never exceeds `sent_`, so the unsigned
  // subtraction cannot wrap.
  if (sent_ - seen > 1) {
    seen = sent_ - 1;
    return ShutdownSignal::Lagged;
  }
  if (sent_ > seen) {
    seen = sent_;
    return ShutdownSignal::Message;
  }
  // Tested last, so a message sent before the final sender left is still delivered ahead of
  // Closed.
  if (senders_ == 0) return ShutdownSignal::Closed;
  return std::nullopt;
}

void ShutdownBroadcast::wait(Waiter waiter) {
  std::optional<ShutdownSignal> signal;
  {
    std::lock_guard guard(mutex_);
    signal = poll_locked(*waiter.seen);
    // Checking and parking under one lock means a send cannot slip in between and be missed. The
    // parked waiter keeps a pointer to its receiver's count, so the receiver must not move or die
    // while it waits.
    if (!signal) {
      const std::uint64_t id = waiter.id;
      waiters_.emplace(id, std::move(waiter));
      return;
    }
  }
  waiter.completion.complete({}, *signal);
}

void ShutdownBroadcast::cancel(std::uint64_t waiter_id) {
  std::optional<Waiter> cancelled;
  {
    std::lock_guard guard(mutex_);
    auto it = waiters_.find(waiter_id);
    // The id is gone when a signal took the waiter first. Whoever removes the entry under the lock
    // completes it, so a waiter completes once.
    if (it == waiters_.end()) return;
    cancelled.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  cancelled->completion.complete(asio::error::operation_aborted, ShutdownSignal::Closed);
}

std::uint64_t ShutdownBroadcast::next_waiter_id() {
  std::lock_guard guard(mutex_);
  // Ids are not reused, so a late cancel cannot hit a newer wait.
  return ++waiter_ids_;
}

std::vector<std::pair<ShutdownBroadcast::Waiter, ShutdownSignal>> ShutdownBroadcast::take_due_waiters_locked() {
  std::vector<std::pair<Waiter, ShutdownSignal>> due;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (auto signal = poll_locked(*it->second.seen)) {
      due.emplace_back(std::move(it->second), *signal);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

ShutdownSender::ShutdownSender(std::shared_ptr<ShutdownBroadcast> channel) : channel_(std::move(channel)) {
  channel_->add_sender();
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : channel_(other.channel_) {
  if (channel_) channel_->add_sender();
}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  // The temporary is counted before the old channel is released, so assigning between senders of
  // one channel cannot close it midway.
  if (this != &other) *this = ShutdownSender(other);
  return *this;
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->remove_sender();
    // The source is left null, so its destructor does not take away the count that moved here.
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  if (channel_) channel_->remove_sender();
}

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(channel_, channel_->subscribe()); }

void ShutdownSender::send() const { channel_->send(); }

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<ShutdownBroadcast> channel, std::uint64_t seen)
    : channel_(std::move(channel)), seen_(seen) {}

ShutdownReceiver::~ShutdownReceiver() {
  if (channel_) channel_->unsubscribe();
}

std::optional<ShutdownSignal> ShutdownReceiver::try_receive() { return channel_->poll(seen_); }

asio::awaitable<ShutdownSignal> ShutdownReceiver::receive() { co_return co_await async_receive(asio::use_awaitable); }

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_broadcast() {
  auto channel = std::make_shared<ShutdownBroadcast>();
  ShutdownSender sender(channel);
  ShutdownReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

void broadcast_shutdown(const ShutdownSender& sender) { sender.send(); }

}  // namespace nuvrakv::server
