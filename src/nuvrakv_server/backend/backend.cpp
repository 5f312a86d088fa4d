#include "src/nuvrakv_server/backend/backend.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend_internal.h"
#include "src/nuvrakv_server/backend/commit_threads.h"
#include "src/nuvrakv_server/backend/write_probe.h"
#include "src/nuvrakv_server/backend/write_turn.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv {
namespace {

using Clock = std::chrono::steady_clock;
using zelk::CommitDurability;

// Non-durable choices allowed in a row before one is made durable.
constexpr std::uint64_t kNonDurableBurst = 100;

// The count rule waits while an earlier durable commit's sync is still under
// way: a durable commit made then could only queue its sync behind that one,
// and its writers would wait for both. With small batches the count comes
// round every few milliseconds, and the queued syncs held writers for
// hundreds of them. The time rule does not wait, so every write is still in
// a commit chosen durable within the interval.
CommitDurability choose_durability(Backend::Shared& s) {
  if (s.options.always_durable) return CommitDurability::Durable;
  if (s.durable_only()) {
    s.reset_pacing();
    return CommitDurability::Durable;
  }
  if (s.write_count.load() < kNonDurableBurst || s.syncs_under_way.load() > 0) {
    const auto last = Clock::time_point(Clock::duration(s.last_durable_commit.load()));
    const auto now = Clock::now();
    const auto elapsed = now > last ? now - last : Clock::duration::zero();
    if (elapsed < s.options.durable_interval) {
      s.write_count.fetch_add(1);
      return CommitDurability::NonDurable;
    }
  }
  s.reset_pacing();
  return CommitDurability::Durable;
}

asio::awaitable<BackendResult<void>> ready_engine(Backend::Shared& shared) {
  auto guard = co_await shared.db.write();
  co_return ready_for_write(shared, *guard);
}

asio::awaitable<void> durable_follow_up(std::weak_ptr<Backend::Shared> weak);

struct CommittedBatch {
  std::vector<backend::PendingWrite*> writes;
  std::optional<zelk::OwedSync> owed;  // the sync its durable commit still owes
};

// One batch under the engine lock; the caller finishes it. The pacing rule
// chooses once per commit, so a batch counts as one write: the acknowledged
// writes not yet durable are those of at most 100 commits, within 100 ms.
// The durable follow-up's timer goes on `home`, a connection thread's
// executor: the commit threads run only batches, so that their join at
// shutdown has nothing to wait for but them.
asio::awaitable<CommittedBatch> commit_next_batch(std::shared_ptr<Backend::Shared> shared,
                                                  asio::any_io_executor home) {
  bool non_durable = false;
  CommittedBatch batch;
  {
    auto guard = co_await shared->db.write();
    batch.writes = shared->writes.take();
    non_durable = commit_batch(*shared, *guard, choose_durability(*shared), batch.writes, &batch.owed);
  }
  if (non_durable && !shared->follow_up_pending.exchange(true)) {
    asio::co_spawn(home, durable_follow_up(shared), asio::detached);
  }
  co_return batch;
}

// Owed syncs run on threads of their own: each connection thread runs one
// event loop, and a sync there would hold up every client of that thread,
// the next batch's leader among them.
asio::thread_pool& sync_threads() {
  static asio::thread_pool pool(4);
  return pool;
}

// Completes the sync `owed`; when it fails, the writes of `waiting` take
// the failure.
asio::awaitable<void> complete_off_thread(Backend::Shared& shared, const zelk::OwedSync& owed,
                                          const std::vector<backend::PendingWrite*>& waiting) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(sync_threads(), [&, done = async::StoredCompletion<>(std::move(handler))]() mutable {
          complete_owed_sync(shared, owed, waiting);
          done.complete();
        });
      },
      asio::use_awaitable);
}

asio::awaitable<void> drain_writes(std::shared_ptr<Backend::Shared> shared, asio::any_io_executor home);

// Queued batches commit on the commit threads when the runtime has them.
void start_drain(const std::shared_ptr<Backend::Shared>& shared, const asio::any_io_executor& home) {
  auto threads = backend::commit_executor();
  asio::co_spawn(threads ? *threads : home, drain_writes(shared, home), asio::detached);
}

asio::awaitable<void> durable_follow_up(std::weak_ptr<Backend::Shared> weak) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    auto shared = weak.lock();
    if (!shared) co_return;
    timer->expires_at(Clock::time_point(Clock::duration(shared->last_durable_commit.load())) +
                      shared->options.durable_interval);
    std::lock_guard guard(shared->follow_up_mutex);
    shared->follow_up_timer = timer;
  }
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto shared = weak.lock();
  if (!shared) co_return;
  shared->follow_up_pending.store(false);
  CommittedBatch nothing;
  {
    auto guard = co_await shared->db.write();
    if (!guard->handle || !guard->unsynced) co_return;
    shared->reset_pacing();
    (void)commit_nothing_durably(*shared, *guard, &nothing.owed);
  }
  // Its sync, too, is made without the engine lock: under load this commit
  // often comes before the batch that would have made one.
  const std::vector<backend::PendingWrite*> none;
  if (nothing.owed) co_await complete_off_thread(*shared, *nothing.owed, none);
}

// Answers a batch committed non-durably (but `leader`, which answers
// itself) and lets the writes queued behind it lead. On the commit threads
// the next batch starts first, on another of them, beside the answers: they
// would hold the engine lock idle. On a connection thread the answers go
// first, ahead of it.
void answer_and_hand_off(const std::shared_ptr<Backend::Shared>& shared, const CommittedBatch& batch,
                         const backend::PendingWrite* leader, const asio::any_io_executor& home) {
  if (!backend::commit_executor()) {
    shared->writes.wake(batch.writes, leader);
    if (shared->writes.hand_off()) start_drain(shared, home);
    return;
  }
  if (shared->writes.hand_off()) start_drain(shared, home);
  shared->writes.wake(batch.writes, leader);
}

// Answers a committed batch (but `leader`, which answers itself). A batch
// that owes its sync first lets the next batch lead, beside the sync, so
// that it applies and commits while the file syncs; its own writers are
// answered once synced, so that a failed sync reaches each of them.
asio::awaitable<void> finish_batch(std::shared_ptr<Backend::Shared> shared, const CommittedBatch& batch,
                                   const backend::PendingWrite* leader, const asio::any_io_executor& home) {
  if (!batch.owed) {
    answer_and_hand_off(shared, batch, leader, home);
    co_return;
  }
  if (shared->writes.hand_off()) start_drain(shared, home);
  co_await complete_off_thread(*shared, *batch.owed, batch.writes);
  shared->writes.wake(batch.writes, leader);
}

// Commits the batch that queued behind a writer's own, once the other tasks
// of its thread had their turn: the connections of the leader's thread, or
// the drains of other databases and the start of the sync whose batch
// started this one. Its finish starts the next.
asio::awaitable<void> drain_writes(std::shared_ptr<Backend::Shared> shared, asio::any_io_executor home) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto batch = co_await commit_next_batch(shared, home);
  co_await finish_batch(shared, batch, nullptr, home);
}

}  // namespace

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

BackendError closed_database_error() { return BackendError::message("database is closed"); }

Backend::Shared::Shared(std::filesystem::path p, BackendOptions o, EngineOpener e, zelk::DatabaseHandle h)
    : path(std::move(p)), options(o), opener(std::move(e)), db(EngineSlot{.handle = std::move(h)}),
      last_durable_commit(Clock::now().time_since_epoch().count()) {}

Backend::Shared::~Shared() {
  cancel_follow_up();
  // The last holder is gone; make what a non-durable commit left durable
  // before the engine's own clean close.
  auto guard = db.try_write();
  if (!guard || !(*guard)->handle || !(*guard)->unsynced) return;
  (void)commit_nothing_durably(*this, **guard);
}

void Backend::Shared::cancel_follow_up() {
  std::lock_guard guard(follow_up_mutex);
  if (auto timer = follow_up_timer.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void Backend::Shared::reset_pacing() {
  write_count.store(0);
  last_durable_commit.store(Clock::now().time_since_epoch().count());
}

namespace {

// The sync the last durable commit left owed, counted as under way until
// complete_owed_sync completes it.
std::optional<zelk::OwedSync> owe_sync(Backend::Shared& shared, const zelk::DatabaseHandle& handle) {
  auto owed = handle.owed_sync();
  if (owed) shared.syncs_under_way.fetch_add(1);
  return owed;
}

void fail_all(const std::vector<backend::PendingWrite*>& batch, const BackendError& error) {
  for (backend::PendingWrite* write : batch) write->result = std::unexpected(error);
}

// What one pass over a batch left in its transaction.
enum class Pass {
  Nothing,  // no work succeeded
  Changes,  // some did: the transaction holds their changes and no other's
  Again,    // a work failed after changes that were not recorded
};

// Runs every write's work in `table`, in order. A work that fails before
// its first change leaves nothing to take back, which is the common case,
// so the first pass records nothing and ends at a work that failed after a
// change; the caller then runs the batch again in a new transaction with
// every work recording what it changes, so that its failure takes back only
// its own changes. A failed take-back fails the whole batch.
Pass apply_batch(backend::WriteTable& table, const std::vector<backend::PendingWrite*>& batch, bool record) {
  bool any = false;
  for (backend::PendingWrite* write : batch) {
    table.start_work(record);
    write->result = (*write->work)(table);
    if (write->result) {
      any = true;
      continue;
    }
    if (!table.work_changed()) continue;
    if (!record) return Pass::Again;
    if (auto undone = table.undo_changes(); !undone) {
      fail_all(batch, undone.error());
      return Pass::Nothing;
    }
  }
  return any ? Pass::Changes : Pass::Nothing;
}

// The batch's one write transaction; false when nothing was committed.
bool commit_in_engine(const zelk::DatabaseHandle& handle, CommitDurability durability, bool defer_sync,
                      const std::vector<backend::PendingWrite*>& batch) {
  // A lone work needs no second pass: when it fails, nothing is kept.
  for (bool record = false;; record = true) {
    auto txn = handle.begin_write();
    if (!txn) {
      fail_all(batch, BackendError::Transaction{std::move(txn).error()});
      return false;
    }
    txn->set_durability(durability);
    if (defer_sync) txn->defer_sync();
    Pass pass = Pass::Nothing;
    {
      auto table = txn->open_data_table();
      if (!table) {
        fail_all(batch, BackendError::Table{std::move(table).error()});
        return false;
      }
      backend::WriteTable view(*table);
      pass = apply_batch(view, batch, record);
      if (pass == Pass::Changes) table->close();
    }
    // Otherwise the transaction is dropped, which aborts it.
    if (pass == Pass::Again && batch.size() > 1) continue;
    if (pass != Pass::Changes) return false;
    if (auto committed = txn->commit(); !committed) {
      const BackendError error = BackendError::Commit{std::move(committed).error()};
      for (backend::PendingWrite* write : batch) {
        if (write->result) write->result = std::unexpected(error);
      }
      return false;
    }
    return true;
  }
}

}  // namespace

bool commit_batch(Backend::Shared& shared, EngineSlot& slot, CommitDurability durability,
                  const std::vector<backend::PendingWrite*>& batch, std::optional<zelk::OwedSync>* owed) {
  if (auto ready = ready_for_write(shared, slot); !ready) {
    fail_all(batch, ready.error());
    return false;
  }
  // Since a failure every commit is synced under the lock, so that none is
  // answered, nor a later one made, before one is durable again.
  const bool defer = owed && durability != CommitDurability::NonDurable && !shared.durable_only();
  const bool committed = commit_in_engine(*slot.handle, durability, defer, batch);
  for (const backend::PendingWrite* write : batch) {
    if (!write->result) shared.note(write->result.error());
  }
  if (!committed) return false;
  // A non-durable batch is answered at once, also while an earlier batch's
  // sync runs: a failure of that sync loses it as it would lose any
  // non-durable commit, and every write from then on waits to be durable.
  if (owed && durability != CommitDurability::NonDurable) *owed = owe_sync(shared, *slot.handle);
  if (durability != CommitDurability::NonDurable) shared.state.store(EngineState::Sound);
  slot.unsynced = durability == CommitDurability::NonDurable;
  return slot.unsynced;
}

void complete_owed_sync(Backend::Shared& shared, const zelk::OwedSync& owed,
                        const std::vector<backend::PendingWrite*>& batch) {
  auto synced = owed.complete();
  shared.syncs_under_way.fetch_sub(1);
  if (synced) return;
  const BackendError error = BackendError::Commit{std::move(synced).error()};
  shared.note(error);
  for (backend::PendingWrite* write : batch) {
    if (write->result) write->result = std::unexpected(error);
  }
}

// Without opening "data", which a database never written does not have.
BackendResult<void> commit_nothing_durably(Backend::Shared& shared, EngineSlot& slot,
                                           std::optional<zelk::OwedSync>* owed) {
  const bool defer = owed && !shared.durable_only();
  auto committed = [&]() -> BackendResult<void> {
    if (!slot.handle) return std::unexpected(closed_database_error());
    auto txn = slot.handle->begin_write();
    if (!txn) return std::unexpected(BackendError::Transaction{std::move(txn).error()});
    txn->set_durability(CommitDurability::Durable);
    if (defer) txn->defer_sync();
    if (auto done = txn->commit(); !done) return std::unexpected(BackendError::Commit{std::move(done).error()});
    return {};
  }();
  if (!committed) {
    shared.note(committed.error());
    return committed;
  }
  shared.state.store(EngineState::Sound);
  slot.unsynced = false;
  if (defer) *owed = owe_sync(shared, *slot.handle);
  return {};
}

BackendResult<void> ready_for_write(Backend::Shared& shared, EngineSlot& slot) {
  if (slot.closed) return std::unexpected(closed_database_error());
  if (shared.state.load() != EngineState::Failed) {
    if (!slot.handle) return std::unexpected(closed_database_error());
    return {};
  }
  if (slot.handle && shared.writable) {
    if (auto probed = shared.writable(); !probed) return std::unexpected(BackendError::Commit{std::move(probed).error()});
  }
  logging::warn(logging::kServerTarget, "Reopening database file {:?} after an I/O failure", shared.path.string());
  if (slot.handle) {
    // A failed engine writes nothing at its close, which lets go of the
    // file's lock.
    (void)slot.handle->close();
    slot.handle.reset();
  }
  slot.unsynced = false;
  shared.deadlines.forget();
  auto opened = shared.opener();
  if (!opened) return std::unexpected(BackendError::Database{std::move(opened).error()});
  slot.handle = std::move(*opened);
  shared.state.store(EngineState::Reopened);
  return {};
}

BackendResult<Backend> Backend::open(std::filesystem::path path, BackendOptions options) {
  EngineOpener opener = [file = path.string()] { return zelk::DatabaseHandle::open(file); };
  auto opened = open_with(path, std::move(opener), options);
  if (opened) opened->shared_->writable = [file = std::move(path)] { return backend::probe_writable(file); };
  return opened;
}

BackendResult<Backend> Backend::open_with(std::filesystem::path path, EngineOpener opener, BackendOptions options) {
  auto handle = opener();
  if (!handle) return std::unexpected(BackendError::Database{std::move(handle).error()});
  return Backend(std::make_shared<Shared>(std::move(path), options, std::move(opener), std::move(*handle)));
}

Backend::Backend(std::shared_ptr<Shared> shared, backend::WriteTurn* turn) : shared_(std::move(shared)), turn_(turn) {}
Backend::Backend(Backend&&) noexcept = default;
Backend& Backend::operator=(Backend&&) noexcept = default;
Backend::~Backend() = default;

const std::filesystem::path& Backend::path() const { return shared_->path; }

Backend Backend::in_turn(backend::WriteTurn& turn) const { return Backend(shared_, &turn); }

bool Backend::needs_reopen() const { return shared_->state.load() == EngineState::Failed; }

CommitDurability Backend::write_durability() { return choose_durability(*shared_); }

// Uncontended, the engine lock is taken at once, without a coroutine of its
// own or a copy of the shared state: nothing can drop it before the work
// ends. Waiting keeps the state alive itself.
asio::awaitable<BackendResult<void>> Backend::run_read(ReadWork work) {
  std::shared_ptr<Shared> kept;
  Shared* shared = shared_.get();
  auto guard = shared->db.try_read();
  if (!guard) {
    kept = shared_;
    guard.emplace(co_await shared->db.read());
  }
  if (!(*guard)->handle) {
    // Opening the file again after a failure failed: a read tries again.
    kept = shared_;
    guard.reset();
    if (auto ready = co_await ready_engine(*shared); !ready) co_return std::unexpected(std::move(ready).error());
    guard.emplace(co_await shared->db.read());
    if (!(*guard)->handle) co_return std::unexpected(closed_database_error());
  }
  auto txn = (*guard)->handle->begin_read();
  if (!txn) {
    BackendError error = BackendError::Transaction{std::move(txn).error()};
    shared->note(error);
    co_return std::unexpected(std::move(error));
  }
  std::optional<zelk::TableReader> reader;
  if (auto table = txn->open_data_table()) {
    reader.emplace(std::move(*table));
  } else if (!table.error().is<zelk::TableError::DoesNotExist>()) {
    BackendError error = BackendError::Table{std::move(table).error()};
    shared->note(error);
    co_return std::unexpected(std::move(error));
  }
  backend::ReadTable view(std::move(reader), txn->snapshot_id(), &shared->deadlines);
  auto result = work(view);
  if (!result) shared->note(result.error());
  co_return result;
}

// The one path of every write: the writes that queue while a batch commits
// go together into the next one (write_queue.h). A leader whose client has
// a further write ready lets it queue first (it is posted behind this one).
asio::awaitable<BackendResult<void>> Backend::run_write(WriteWork work) {
  auto shared = shared_;
  backend::PendingWrite mine(work, turn_);
  const bool lead = co_await shared->writes.join(mine);
  if (lead && turn_ && turn_->followed()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (lead) {
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    auto batch = co_await commit_next_batch(shared, home);
    co_await finish_batch(shared, batch, &mine, home);
  }
  co_return std::move(mine.result);
}

asio::awaitable<BackendResult<void>> Backend::commit_durably() {
  auto shared = shared_;
  auto guard = co_await shared->db.write();
  shared->reset_pacing();
  CO_RETURN_IF_ERROR(ready_for_write(*shared, *guard));
  co_return commit_nothing_durably(*shared, *guard);
}

asio::awaitable<BackendResult<void>> Backend::close() {
  auto shared = shared_;
  std::optional<zelk::DatabaseHandle> handle;
  {
    auto guard = co_await shared->db.write();
    if (guard->handle && guard->unsynced) (void)commit_nothing_durably(*shared, *guard);
    handle = std::move(guard->handle);
    guard->handle.reset();
    guard->closed = true;
  }
  shared->cancel_follow_up();
  if (!handle) co_return BackendResult<void>{};
  // The engine's clean close runs here, outside the lock.
  if (auto closed = handle->close(); !closed) co_return std::unexpected(BackendError::storage(std::move(closed).error()));
  co_return BackendResult<void>{};
}

}  // namespace nuvrakv
