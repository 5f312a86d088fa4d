/*
 * Joins the public handles to the state behind them: a DatabaseHandle owns a DatabaseCore, whose
 * page store and transaction tracker are shared with the transactions it begins. The handles
 * mostly forward calls and turn use after the end into a panic, while the core does the work of
 * beginning and closing. Closing records the allocator state in one last write transaction before
 * the page store is let go, so that order must be kept. Restoring savepoints also goes through a
 * write transaction, but that one is aborted.
 */
#include "zelk/src/allocator_state.h"
#include "zelk/src/database_core.h"
#include "zelk/src/read_txn.h"
#include "zelk/src/repair.h"
#include "zelk/src/savepoint_restore.h"
#include "zelk/src/write_txn.h"

namespace zelk {

std::expected<std::unique_ptr<WriteTxnState>, TxnFailure> DatabaseCore::begin_write() {
  // A store whose last commit failed refuses writes until it is reopened.
  if (store_->io_failed() || store_->needs_recovery()) return std::unexpected(TxnFailure(StorageFailure::previous_io()));
  // The failure check has to come first: once the tracker has begun a write, a later begin waits
  // until that write ends.
  const TransactionId id = tracker_->begin_write();
  return std::make_unique<WriteTxnState>(store_, tracker_, id);
}

std::expected<std::unique_ptr<ReadTxnState>, TxnFailure> DatabaseCore::begin_read() {
  // The snapshot is held before its table is looked up and the guard moves into the transaction,
  // so the hold has no gap. If the lookup fails, dropping the guard ends it.
  auto guard = std::make_shared<SnapshotReadGuard>(tracker_, tracker_->hold_newest_snapshot());
  auto data = guard->snapshot().data_table(store_);
  if (!data) return std::unexpected(TxnFailure(std::move(data).error()));
  return std::make_unique<ReadTxnState>(std::move(guard), std::move(*data), *store_);
}

// A destructor has nobody to report to, so the result is dropped. After an explicit close this
// finds no store and does nothing.
DatabaseCore::~DatabaseCore() { (void)close(); }

StorageResult<void> DatabaseCore::record_allocator_state() {
  // A live write transaction may still commit, and the close must make that
  // commit durable too: begin_write waits for it to end. One of this thread
  // would never end, so the close says it could not finish.
  if (tracker_->live_write_is_this_threads()) {
    return std::unexpected(StorageFailure::io(IoError::invalid_input("a write transaction of this thread is still open")));
  }
  auto txn = begin_write();
  if (!txn) return std::unexpected(txn.error().is<StorageFailure>() ? std::get<StorageFailure>(txn.error().value)
                                                                     : StorageFailure::previous_io());
  // Asked only once the write transaction is held, so no other commit can come between the answer
  // and the abort or commit that follows from it.
  ASSIGN_OR_RETURN(const bool current, saved_allocator_state_is_current(store_));
  if (current) return (*txn)->abort();
  (*txn)->set_quick_repair();
  return (*txn)->commit();
}

StorageResult<void> DatabaseCore::close() {
  if (!store_) return {};
  // A failure here is kept, not returned at once, because the store must still be let go below.
  auto recorded = record_allocator_state();
  // The page store closes with its last holder: now, unless a transaction
  // still holds it (it then closes when that ends, unreported). The cached
  // tables of snapshots that no reader holds let go of it first.
  tracker_->forget_unheld_tables();
  // Moving the pointer out makes this local the core's only hold and leaves store_ null, which
  // turns a second close into a no-op.
  std::shared_ptr<PageStore> store = std::move(store_);
  StorageResult<void> closed;
  // A count of 1 means nobody else holds the store, so its close can be reported here. An open
  // DataTableReader has its own pointer, which makes the count at least 2 and leaves the close to
  // the last holder.
  if (store.use_count() == 1) closed = store->close();
  store.reset();
  // The earlier failure wins when both steps fail.
  if (!recorded) return recorded;
  return closed;
}

// Copies the savepoint facts kept in the file into the tracker, which starts without them at each
// open. It has to run before the database is handed out, so that new savepoints do not reuse a
// stored id.
StorageResult<void> restore_savepoints(DatabaseCore& core) {
  auto begun = core.begin_write();
  if (!begun) return std::unexpected(StorageFailure::previous_io());
  WriteTxnState& txn = **begun;
  ASSIGN_OR_RETURN(auto next_id, txn.read_next_savepoint_id());
  if (next_id) core.tracker()->set_next_savepoint_id(*next_id);
  ASSIGN_OR_RETURN(auto savepoints, txn.read_persistent_savepoints());
  for (const Savepoint& savepoint : savepoints) core.tracker()->register_savepoint(savepoint.id, savepoint.transaction_id);
  RETURN_IF_ERROR(txn.assert_page_tables_empty());
  txn.mark_completed();
  // The transaction was only needed for reading, so it ends without a commit.
  return txn.abort();
}

std::expected<DatabaseHandle, DatabaseOpenFailure> DatabaseHandle::open(const std::string& path,
                                                                        OpenOptions options) {
  ASSIGN_OR_RETURN(auto core, open_database_file(path, options));
  return DatabaseHandle(std::move(core));
}

StorageResult<bool> DatabaseHandle::verify() const {
  if (!core_) panic("database handle used after close");
  return verify_latest_roots(core_->store());
}

DatabaseHandle::DatabaseHandle(std::unique_ptr<DatabaseCore> core) : core_(std::move(core)) {}

StorageResult<void> DatabaseHandle::close() {
  if (!core_) return {};
  auto closed = core_->close();
  // Destroys the core whether or not its close succeeded, so a failed close cannot be retried
  // through this handle and a second call answers success.
  core_.reset();
  return closed;
}
// Defaulted here, where DatabaseCore is a complete type, because unique_ptr needs the full type to
// delete it.
DatabaseHandle::DatabaseHandle(DatabaseHandle&&) noexcept = default;
DatabaseHandle& DatabaseHandle::operator=(DatabaseHandle&&) noexcept = default;
DatabaseHandle::~DatabaseHandle() = default;

std::expected<WriteTxn, TxnFailure> DatabaseHandle::begin_write() const {
  if (!core_) panic("database handle used after close");
  ASSIGN_OR_RETURN(auto state, core_->begin_write());
  return WriteTxn(std::move(state));
}

std::expected<ReadTxn, TxnFailure> DatabaseHandle::begin_read() const {
  if (!core_) panic("database handle used after close");
  ASSIGN_OR_RETURN(auto state, core_->begin_read());
  return ReadTxn(std::move(state));
}

WriteTxn::WriteTxn(std::unique_ptr<WriteTxnState> state) : state_(std::move(state)) {}
WriteTxn::WriteTxn(WriteTxn&&) noexcept = default;
WriteTxn& WriteTxn::operator=(WriteTxn&&) noexcept = default;
WriteTxn::~WriteTxn() = default;

void WriteTxn::set_durability(CommitDurability durability) { state_->set_durability(durability); }

void WriteTxn::defer_sync() { state_->defer_sync(); }

StorageResult<void> OwedSync::complete() const { return store_->settle_owed_sync(); }

std::optional<OwedSync> DatabaseHandle::owed_sync() const {
  if (!core_) panic("database handle used after close");
  // An I/O failure also yields an OwedSync, even with no sync owed. An empty answer therefore
  // means both that nothing is owed and that no failure was noted.
  if (!core_->store()->sync_owed() && !core_->store()->io_failed()) return std::nullopt;
  return OwedSync(core_->store());
}

std::expected<TableWriter, TableError> WriteTxn::open_data_table(std::source_location where) {
  ASSIGN_OR_RETURN(auto table, state_->open_data_table(where));
  return TableWriter(std::move(table));
}

StorageResult<void> WriteTxn::commit() {
  if (!state_) panic("write transaction used after it ended");
  auto result = state_->commit();
  // The state goes even when the commit failed, so neither commit nor abort can be called again on
  // this transaction.
  state_.reset();
  return result;
}

StorageResult<void> WriteTxn::abort() {
  if (!state_) panic("write transaction used after it ended");
  // With a store that needs recovery the rollback is skipped and success is answered; the state is
  // still destroyed.
  auto result = state_->store()->needs_recovery() ? StorageResult<void>{} : state_->abort();
  state_.reset();
  return result;
}

ReadTxn::ReadTxn(std::unique_ptr<ReadTxnState> state) : state_(std::move(state)) {}
ReadTxn::ReadTxn(ReadTxn&&) noexcept = default;
ReadTxn& ReadTxn::operator=(ReadTxn&&) noexcept = default;
ReadTxn::~ReadTxn() = default;

std::expected<TableReader, TableError> ReadTxn::open_data_table() {
  ASSIGN_OR_RETURN(auto table, state_->open_data_table());
  return TableReader(std::move(table));
}

std::uint64_t ReadTxn::snapshot_id() const { return state_->snapshot_id(); }

}  // namespace zelk
