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
#include "src/nuvrakv_server/async/async_rw_lock.h"

namespace nuvrakv {

// What the engine lock guards: the open engine database (empty once closed,
// and replaced by COMPACT) and whether a non-durable commit is not yet
// followed by a durable one.
struct EngineSlot {
  std::optional<zelk::DatabaseHandle> handle;  // empty also when opening it again failed
  bool unsynced = false;
  bool closed = false;
};

// Where the backend stands after I/O failures of its engine. Changed under
// the engine lock held for writing, except that a reader may mark a failure.
enum class EngineState : std::uint8_t {
  Sound,
  // The engine reported an I/O failure and refuses writes: the next write
  // opens the file again first.
  Failed,
  // Opened again after a failure; no durable commit has succeeded since.
  Reopened,
};

struct Backend::Shared {
  Shared(std::filesystem::path p, BackendOptions o, EngineOpener e, zelk::DatabaseHandle h);
  ~Shared();

  std::filesystem::path path;
  BackendOptions options;
  EngineOpener opener;
  // Whether the file takes writes again, asked before a failed engine is
  // given up for a reopen that must write; none: it is not asked.
  std::function<std::expected<void, zelk::StorageFailure>()> writable;
  async::AsyncRwLock<EngineSlot> db;
  // Of the engine database in `db`.
  backend::DeadlineMemo deadlines;
  backend::WriteQueue writes;
  std::atomic<std::uint64_t> write_count{0};
  std::atomic<std::chrono::steady_clock::rep> last_durable_commit;
  std::atomic<bool> follow_up_pending{false};
  // Syncs that commit_batch or commit_nothing_durably left owed and
  // complete_owed_sync has not yet completed.
  std::atomic<int> syncs_under_way{0};
  std::mutex follow_up_mutex;
  std::weak_ptr<asio::steady_timer> follow_up_timer;  // while the follow-up waits
  std::atomic<EngineState> state{EngineState::Sound};

  void note(const BackendError& error) {
    if (error.is_io_failure()) state.store(EngineState::Failed);
  }
  // Every commit durable: since an I/O failure, until a durable commit
  // succeeds.
  bool durable_only() const { return state.load() != EngineState::Sound; }
  void reset_pacing();
  // Wakes a waiting follow-up at once (on its own executor), so a closed
  // backend keeps no timer running.
  void cancel_follow_up();
};

// One write transaction on `slot` for a batch of queued writes: begin, set
// `durability`, open "data", run each write's work in order (one that fails
// leaves none of its changes and keeps its error; see apply_batch), close
// the table and commit, then set each write's result. Runs under the engine
// lock; answers whether it committed non-durably. Given `owed`, a durable
// commit of a sound engine leaves its page write-out and sync there, to be
// completed after the lock is released (complete_owed_sync) and before the
// batch is answered; so does a durable commit while an earlier one's is
// still owed. A non-durable batch owes nothing.
bool commit_batch(Backend::Shared& shared, EngineSlot& slot, zelk::CommitDurability durability,
                  const std::vector<backend::PendingWrite*>& batch, std::optional<zelk::OwedSync>* owed = nullptr);

// Makes the batch's commit durable; when that fails every write of the
// batch takes the failure and the engine is marked failed.
void complete_owed_sync(Backend::Shared& shared, const zelk::OwedSync& owed,
                        const std::vector<backend::PendingWrite*>& batch);

// Commits durably without changes; a success ends the durable-only state.
// Given `owed`, a sound engine's commit leaves its sync there, as a batch's.
BackendResult<void> commit_nothing_durably(Backend::Shared& shared, EngineSlot& slot,
                                           std::optional<zelk::OwedSync>* owed = nullptr);

// The engine, ready for a write: after a failure it is closed and the file
// opened again, which repairs it. A failed open leaves no engine, and the
// next use tries again. Engine lock held for writing.
BackendResult<void> ready_for_write(Backend::Shared& shared, EngineSlot& slot);

BackendError closed_database_error();

}  // namespace nuvrakv
