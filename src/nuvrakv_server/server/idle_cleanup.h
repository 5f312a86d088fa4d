#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

struct IdleCleanupSettings {
  std::chrono::milliseconds tick = std::chrono::seconds(60);
  // A database other than DB0 unused for longer than this, and held by no
  // command, is closed.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(300);
};

// What one pass did.
struct CleanupPass {
  std::size_t closed = 0;
  std::size_t still_open = 0;
};

// One pass at the given times: closes the idle databases (the file closes
// outside the registry lock; a SELECT racing it waits and reopens) and drops
// the challenges and tokens whose lifetimes (AuthState::lifetimes) are over.
asio::awaitable<CleanupPass> cleanup_pass(RegistryLock& registry, AuthLock& auth, const IdleCleanupSettings& settings,
                                          std::chrono::steady_clock::time_point now, std::int64_t unix_now);

// The idle-close task: a pass at once and then every tick, until the
// shutdown broadcast. Run it on a strand (or a one-thread executor): it
// shares a timer with the watcher of the broadcast it starts there.
asio::awaitable<void> cleanup_idle_databases(std::shared_ptr<RegistryLock> registry, std::shared_ptr<AuthLock> auth,
                                             ShutdownReceiver shutdown, IdleCleanupSettings settings = {});

}  // namespace nuvrakv::server
