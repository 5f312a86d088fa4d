#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::async {

// The lock state shared by every `AsyncRwLock<T>`. Waiters are served in
// arrival order: once a writer waits, later readers queue behind it, so
// writers are not starved. Invariant: `writer` implies that no reader holds
// the lock (`readers` may count refused readers on their way out).
//
// The readers, the writer and whether anyone waits are one atomic word, so
// an uncontended hold or release never takes the mutex: every command takes
// a few of these locks for reading, from every worker thread at once. The
// mutex guards the queue; while it is not empty the `kQueued` bit sends
// every acquisition to it and every release that may admit someone to it.
class AsyncRwLockCore {
 public:
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

  // Completes (posted to the caller's executor) once the lock is held.
  template <typename Token>
  auto async_lock(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, exclusive](auto handler) {
          std::unique_lock guard(mutex_);
          if (waiters_.empty() && (exclusive ? try_lock() : try_lock_shared())) {
            guard.unlock();
            StoredCompletion<>(std::move(handler)).complete();
            return;
          }
          waiters_.push_back(Waiter{exclusive, StoredCompletion<>(std::move(handler))});
          state_.fetch_or(kQueued);
          // A release that came before the bit was set did not look at the
          // queue: admit what its state allows now.
          auto admitted = admit_waiters();
          guard.unlock();
          for (auto& w : admitted) w.completion.complete();
        },
        token);
  }

 private:
  struct Waiter {
    bool exclusive;
    StoredCompletion<> completion;
  };
  static constexpr std::uint64_t kWriter = 1ull << 62;
  static constexpr std::uint64_t kQueued = 1ull << 63;
  static constexpr std::uint64_t kReaders = kWriter - 1;

  // Admits queued waiters after a release that saw `kQueued`.
  void admit_after_release();
  // Moves the waiters that may run now out of the queue and takes the lock
  // for them; clears `kQueued` once the queue is empty (caller holds mutex_).
  std::vector<Waiter> admit_waiters();

  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;
  std::deque<Waiter> waiters_;
};

// Whether a shared hold of `AsyncRwLock<T>` may change the value: true for
// values that synchronise their own state, whose lock only keeps one
// exclusive user (such as COMPACT of a database) apart from all others.
template <typename T>
inline constexpr bool kSharedHoldMayWrite = false;

// An asynchronous reader-writer lock around a value, for Asio coroutines:
// waiting yields the worker thread. Guards release the lock when dropped.
template <typename T>
class AsyncRwLock {
 public:
  // Holds the lock (shared, or exclusive for writing) until dropped.
  template <bool Exclusive>
  class Guard {
   public:
    using Value = std::conditional_t<Exclusive || kSharedHoldMayWrite<T>, T, const T>;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_) return;
      if constexpr (Exclusive) {
        lock_->core_.unlock();
      } else {
        lock_->core_.unlock_shared();
      }
    }
    Value& operator*() const { return *lock_->value_; }
    Value* operator->() const { return lock_->value_.get(); }
    Value* get() const { return lock_->value_.get(); }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  template <typename... A>
  explicit AsyncRwLock(A&&... args) : value_(std::make_unique<T>(std::forward<A>(args)...)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    if (!core_.try_lock_shared()) co_await core_.async_lock(false, asio::use_awaitable);
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    if (!core_.try_lock()) co_await core_.async_lock(true, asio::use_awaitable);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  AsyncRwLockCore core_;
  // Held by pointer so that the lock's type may name a value type that is
  // still incomplete where handles to it are passed around.
  std::unique_ptr<T> value_;
};

}  // namespace nuvrakv::async
