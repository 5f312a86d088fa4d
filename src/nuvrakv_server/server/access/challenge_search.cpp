#include "src/nuvrakv_server/server/access/challenge_search.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/server/server_state.h"
#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::server {
namespace {

// Verifications between two looks at whether the server is stopping.
constexpr std::size_t verifications_per_look = 64;

// The searches' turns, one at a time in arrival order. Kept apart from the
// server state the waiting coroutines hold, so that at shutdown they can be
// let go rather than hold that state, and this, forever.
class SearchTurns {
 public:
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (busy_ && !stopping_) {
            waiting_.emplace_back(std::move(handler));
            return;
          }
          busy_ = true;
          lock.unlock();
          async::StoredCompletion<>(std::move(handler)).complete();
        },
        token);
  }

  void release() {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    async::StoredCompletion<> next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    next.complete();
  }

  // Lets every waiter go at once; from now on no one waits.
  void stop() {
    std::deque<async::StoredCompletion<>> waiting;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      waiting.swap(waiting_);
    }
    for (auto& waiter : waiting) waiter.complete();
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  bool stopping_ = false;
  std::deque<async::StoredCompletion<>> waiting_;
};

struct SearchThread {
  std::mutex mutex;
  std::unique_ptr<asio::thread_pool> pool;
  std::atomic<bool> stopping{false};
  SearchTurns turns;
};

SearchThread& search_thread() {
  static SearchThread thread;
  return thread;
}

asio::thread_pool& search_pool() {
  SearchThread& thread = search_thread();
  std::lock_guard lock(thread.mutex);
  if (!thread.pool) thread.pool = std::make_unique<asio::thread_pool>(1);
  return *thread.pool;
}

// Gives the turn to the next search when dropped.
struct HeldTurn {
  HeldTurn() = default;
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  ~HeldTurn() { search_thread().turns.release(); }
};

}  // namespace

std::optional<std::string> first_signed(const std::vector<std::string>& challenges, const SignedClaim& claim) {
  const std::atomic<bool>& stopping = search_thread().stopping;
  for (std::size_t i = 0; i < challenges.size(); ++i) {
    if (i % verifications_per_look == 0 && stopping.load(std::memory_order_relaxed)) return std::nullopt;
    if (verify_ed25519(claim.key, claim.signature, challenges[i])) return challenges[i];
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> signed_by_another_connection(const ServerState& state, ChallengeOwner owner,
                                                                         const SignedClaim& claim) {
  // Held until the search ends; waiting for it costs no thread.
  co_await search_thread().turns.async_wait(asio::use_awaitable);
  const HeldTurn turn;
  std::vector<std::string> others;
  {
    auto auth = co_await state.auth->read();
    others = auth->challenges.live_besides(owner, unix_seconds_now(), auth->lifetimes.challenge_seconds);
  }
  if (others.empty()) co_return std::nullopt;
  // co_spawn keeps the lambda until it finished; this frame outlives it.
  co_return co_await asio::co_spawn(
      search_pool(),
      [&]() -> asio::awaitable<std::optional<std::string>> { co_return first_signed(others, claim); },
      asio::use_awaitable);
}

void join_challenge_search() {
  SearchThread& thread = search_thread();
  thread.stopping = true;
  thread.turns.stop();
  std::lock_guard lock(thread.mutex);
  if (thread.pool) thread.pool->join();
}

}  // namespace nuvrakv::server
