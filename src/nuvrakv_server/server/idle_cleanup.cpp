/*
 * Closes databases nobody has used for a while and drops expired login data, in passes run by one
 * timer loop. A pass picks its databases under the registry's write lock, marks them as in
 * transition and closes them after the lock is released. The loop and its shutdown watcher share a
 * timer and a flag, without a lock, so both must run on the same strand.
 */
#include "src/nuvrakv_server/server/idle_cleanup.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using logging::kServerTarget;
using Clock = std::chrono::steady_clock;

// A clock set before 1970 gives 0, as the caller converts the value to an unsigned number and a
// negative one would become huge.
std::int64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

asio::awaitable<CleanupPass> cleanup_pass(RegistryLock& registry, AuthLock& auth, const IdleCleanupSettings& settings,
                                          Clock::time_point now, std::int64_t unix_now) {
  std::vector<std::pair<std::uint64_t, BackendHandle>> closing;
  CleanupPass pass;
  {
    auto guard = co_await registry.write();
    for (auto it = guard->databases.begin(); it != guard->databases.end();) {
      const auto& [db, entry] = *it;
      const auto last = entry.last_access.get();
      // A command may touch the database after `now` was taken, while the pass waits for the lock;
      // the first test keeps that from counting as idle. The limit itself is not idle: at 300 s
      // the database stays, just beyond it closes.
      const bool idle = now > last && now - last > settings.idle_limit;
      // The registry's reference being the only one means no command holds it.
      if (db == 0 || !idle || entry.handle.use_count() != 1 || guard->transitions.contains(db)) {
        ++it;
        continue;
      }
      logging::info(kServerTarget, "Closing idle database {}", db);
      guard->transitions.emplace(db, std::make_shared<async::AsyncEvent>());
      // Moving the handle out keeps the `erase` below from closing the file while the registry is
      // locked.
      closing.emplace_back(db, std::move(it->second.handle));
      it = guard->databases.erase(it);
    }
    pass.closed = closing.size();
    pass.still_open = guard->databases.size();
    if (pass.closed > 0) {
      logging::info(kServerTarget, "Closed {} idle database(s), {} still open", pass.closed, pass.still_open);
    }
    auto logins = co_await auth.write();
    logins->prune(static_cast<std::uint64_t>(unix_now));
  }
  // Both guards ended with the block above, so the registry is free again when `finish_closing`
  // gets it.
  co_await finish_closing(registry, std::move(closing));
  co_return pass;
}

namespace {

// Ends the task's wait at the shutdown broadcast: sets the flag and wakes
// the timer, both on the task's own executor.
asio::awaitable<void> watch_shutdown(ShutdownReceiver shutdown, std::shared_ptr<asio::steady_timer> timer,
                                     std::shared_ptr<bool> stopping) {
  // The flag has to be set before the timer is cancelled, as the woken loop reads it to tell a
  // stop from a tick.
  co_await shutdown.receive();
  *stopping = true;
  timer->cancel();
}

}  // namespace

asio::awaitable<void> cleanup_idle_databases(std::shared_ptr<RegistryLock> registry, std::shared_ptr<AuthLock> auth,
                                             ShutdownReceiver shutdown, IdleCleanupSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stopping = std::make_shared<bool>(false);
  asio::co_spawn(executor, watch_shutdown(std::move(shutdown), timer, stopping), asio::detached);
  auto next = Clock::now();
  for (;;) {
    timer->expires_at(next);
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (*stopping) {
      logging::debug(kServerTarget, "Cleanup task shutting down");
      co_return;
    }
    // Ticks missed while a pass ran come at once, one after another.
    next += settings.tick;
    co_await cleanup_pass(*registry, *auth, settings, Clock::now(), unix_seconds());
  }
}

}  // namespace nuvrakv::server
