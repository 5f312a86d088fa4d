#pragma once

// The state one Backend shares with its durable follow-up task.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/steady_timer.hpp>

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/write_queue.h"
#include "src/nuvrakv_server/server/async_rw_lock.h"

namespace nuvrakv {

// What the engine lock guards: the open engine database (empty once closed,
// and replaced by COMPACT) and whether a non-durable commit is not yet
// followed by a durable one.
struct EngineSlot {
  std::optional<zelk::DatabaseHandle> handle;
  bool unsynced = false;
};

struct Backend::Shared {
  Shared(std::filesystem::path p, BackendOptions o, zelk::DatabaseHandle h);
  ~Shared();

  std::filesystem::path path;
  BackendOptions options;
  server::AsyncRwLock<EngineSlot> db;
  // Of the engine database in `db`.
  backend::DeadlineMemo deadlines;
  backend::WriteQueue writes;
  std::atomic<std::uint64_t> write_count{0};
  std::atomic<std::chrono::steady_clock::rep> last_durable_commit;
  std::atomic<bool> follow_up_pending{false};
  std::mutex follow_up_mutex;
  std::weak_ptr<asio::steady_timer> follow_up_timer;  // while the follow-up waits
  std::shared_ptr<BackendHealth> health = std::make_shared<BackendHealth>();

  void note(const BackendError& error) {
    if (error.is_io_failure()) health->mark_failed();
  }
  void reset_pacing();
  // Wakes a waiting follow-up at once (on its own executor), so a closed
  // backend keeps no timer running.
  void cancel_follow_up();
};

// One write transaction on `slot` for a batch of queued writes: begin, set
// `durability`, open "data", run each write's work in order (one that fails
// leaves none of its changes and keeps its error; see apply_batch), close
// the table and commit, then set each write's result. Runs under the engine
// lock; answers whether it committed non-durably.
bool commit_batch(EngineSlot& slot, zelk::CommitDurability durability,
                  const std::vector<backend::PendingWrite*>& batch);

BackendResult<void> commit_nothing_durably(EngineSlot& slot);

BackendError closed_database_error();

}  // namespace nuvrakv
