#pragma once

// zelk: an embedded copy-on-write B-tree store. One database file holds the
// table "data" of text keys and text values. One write transaction at a time
// and any number of read transactions, each reading the snapshot it began on.
//
//   auto db = zelk::DatabaseHandle::open("db1.zelk");
//   auto txn = db->begin_write();
//   txn->set_durability(zelk::CommitDurability::NonDurable);
//   auto table = txn->open_data_table();
//   table->insert("k", "v");
//   table->close();
//   txn->commit();
//
// A file that must not be created, or must be new:
//   zelk::DatabaseHandle::open("db1.zelk", {.mode = zelk::OpenMode::CreateNew});
//
// Every handle is used by one thread at a time. Handles made from a
// transaction keep it live: a second begin_write waits until the first write
// transaction and every table and range made from it are gone.
//
// Failures in a write transaction. A failed table operation poisons the
// transaction: its commit then ends it without a trace and returns the first
// such failure. These poison it:
//   - a failed insert or remove (an I/O failure, or damage met on the way);
//   - any "DB corrupted: ..." failure of a get, a range or a range's next(),
//     such as a page whose checksum differs from its parent's, a page reached
//     twice, or a tree deeper than any sound one;
//   - a failed open_data_table that had to create "data".
// These do not: refused inserts, which write nothing ("The value (length=..)
// being inserted exceeds the maximum of 3GiB" for a key or value over 3 GiB,
// "The key/value being inserted is not valid UTF-8"), and the I/O failure of
// a get or a range (it changes nothing; a later write meets it again).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/src/error.h"
#include "zelk/src/function_ref.h"

namespace zelk {

// How a commit reaches the file. NonDurable writes the pages without a sync
// and keeps the new roots in memory (visible to new readers, lost in a crash);
// the durable levels write the header's commit slot and sync; DurableTwoPhase
// syncs the new slot before it becomes the primary one.
enum class CommitDurability : std::uint8_t { NonDurable = 0, DurableRelaxed = 1, Durable = 2, DurableTwoPhase = 3 };

// Whether open may create the file. No mode follows a symbolic link at the
// path: a link there is refused, dangling or not, so a planted link cannot
// send the database elsewhere. A file is made only with an exclusive create.
enum class OpenMode : std::uint8_t {
  OpenOrCreate,  // opens the file, or creates it when nothing is at the path
  CreateNew,     // creates the file; anything already at the path is refused
  OpenExisting,  // opens the file; nothing at the path is refused
};

struct OpenOptions {
  OpenMode mode = OpenMode::OpenOrCreate;
  // Off: a file that needs repair (not closed cleanly, or an unfinished
  // create) is refused with DatabaseOpenFailure::RepairRefused, untouched.
  bool repair = true;
};

class DatabaseCore;
class WriteTxnState;
class ReadTxnState;
class DataTableWriter;
class DataTableReader;
class DataRangeState;

using DataEntry = std::pair<std::string, std::string>;

// One entry of a walk as views into the engine's page: valid until the next
// call on the walk, and only while it lives.
struct DataView {
  std::string_view key;
  std::string_view value;
};

// A forward walk over "data" in key order. After a failure the walk ends.
class DataRange {
 public:
  explicit DataRange(std::unique_ptr<DataRangeState> state);
  DataRange(DataRange&&) noexcept;
  DataRange& operator=(DataRange&&) noexcept;
  ~DataRange();
  // The next entry, nothing at the end, or a failure.
  StorageResult<std::optional<DataEntry>> next();
  // The same without copies (see DataView).
  StorageResult<std::optional<DataView>> next_view();

 private:
  std::unique_ptr<DataRangeState> state_;
};

// The table "data" open for writing in a write transaction; it sees the
// transaction's own changes. Close it (or drop it) before the commit.
// The choice of TableWriter::update.
using DataDecide = FunctionRef<std::optional<std::string_view>(std::optional<std::string_view> old)>;

class TableWriter {
 public:
  explicit TableWriter(std::unique_ptr<DataTableWriter> state);
  TableWriter(TableWriter&&) noexcept;
  TableWriter& operator=(TableWriter&&) noexcept;
  ~TableWriter();

  StorageResult<std::optional<std::string>> get(std::string_view key);
  // Reads the value into `out`, reusing its storage; false when the key is
  // absent (`out` is then unchanged).
  StorageResult<bool> get_into(std::string_view key, std::string& out);
  // Inserts or replaces. A key or value over 3 GiB, or one that is not valid
  // UTF-8, is refused: nothing is written and the transaction goes on.
  StorageResult<void> insert(std::string_view key, std::string_view value);
  // Whether the key was present.
  StorageResult<bool> remove(std::string_view key);
  // A read of the key and a write of its new value in one descent:
  // `decide` gets the stored value (absent without one) and answers the
  // value to store (valid until update returns), or nothing to leave the
  // record as it is. The answered value is refused as insert refuses it.
  // Whether the key was present.
  StorageResult<bool> update(std::string_view key, DataDecide decide);
  StorageResult<DataRange> range_from(std::string_view start);
  StorageResult<DataRange> iter();
  std::uint64_t len() const;
  // Hands the table's new root to the transaction; the handle is then empty.
  void close();

 private:
  DataTableWriter& state() const;
  std::unique_ptr<DataTableWriter> state_;
};

// The table "data" in a read transaction's snapshot.
class TableReader {
 public:
  explicit TableReader(std::unique_ptr<DataTableReader> state);
  TableReader(TableReader&&) noexcept;
  TableReader& operator=(TableReader&&) noexcept;
  ~TableReader();

  StorageResult<std::optional<std::string>> get(std::string_view key);
  // As TableWriter::get_into.
  StorageResult<bool> get_into(std::string_view key, std::string& out);
  StorageResult<DataRange> range_from(std::string_view start);
  StorageResult<DataRange> iter();
  std::uint64_t len() const;

 private:
  std::unique_ptr<DataTableReader> state_;
};

// A write transaction. Dropped without a commit, it is aborted: none of its
// changes become visible and its pages are free again.
class WriteTxn {
 public:
  explicit WriteTxn(std::unique_ptr<WriteTxnState> state);
  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) noexcept;
  ~WriteTxn();

  // The last call before the commit wins; a new transaction is Durable.
  void set_durability(CommitDurability durability);
  // A durable one-phase commit of this transaction may leave the write-out
  // of its pages and header, and the sync, owed: DatabaseHandle::owed_sync()
  // then answers it, and the commit is durable once that completes. Readers
  // and the next transactions find its pages in memory meanwhile.
  void defer_sync();
  // Opens "data", creating it when missing. One open handle at a time.
  std::expected<TableWriter, TableError> open_data_table(
      std::source_location where = std::source_location::current());
  // Commits and ends the transaction. A poisoned transaction (see the top of
  // this file) is aborted instead and its commit returns the first failure.
  // A failed commit leaves the database refusing writes until it is
  // reopened, which repairs the file.
  StorageResult<void> commit();
  // Ends the transaction without a trace.
  StorageResult<void> abort();

 private:
  std::unique_ptr<WriteTxnState> state_;
};

// A read transaction over the last committed state when it began.
class ReadTxn {
 public:
  explicit ReadTxn(std::unique_ptr<ReadTxnState> state);
  ReadTxn(ReadTxn&&) noexcept;
  ReadTxn& operator=(ReadTxn&&) noexcept;
  ~ReadTxn();

  // "Table 'data' does not exist" until "data" was first committed.
  std::expected<TableReader, TableError> open_data_table();
  // The id of the commit whose state it reads: read transactions of one open
  // database with the same id read the same state.
  std::uint64_t snapshot_id() const;

 private:
  std::unique_ptr<ReadTxnState> state_;
};

class PageStore;

// The write-out and sync a durable commit left owed (WriteTxn::defer_sync).
// complete() makes that commit durable or answers why it is not; it needs
// no lock of the database's and may run beside the next write transaction,
// whose writes to the file wait for it (its non-durable commits do not).
class OwedSync {
 public:
  explicit OwedSync(std::shared_ptr<PageStore> store) : store_(std::move(store)) {}
  StorageResult<void> complete() const;

 private:
  std::shared_ptr<PageStore> store_;
};

// One open database file, held under an exclusive file lock. close(), or
// destroying the handle, closes the file cleanly (after the last
// transaction is gone).
class DatabaseHandle {
 public:
  // Opens the file as `options` say (by default creating it when absent);
  // a file left by a crash is repaired first.
  static std::expected<DatabaseHandle, DatabaseOpenFailure> open(const std::string& path, OpenOptions options = {});

  explicit DatabaseHandle(std::unique_ptr<DatabaseCore> core);
  DatabaseHandle(DatabaseHandle&&) noexcept;
  DatabaseHandle& operator=(DatabaseHandle&&) noexcept;
  ~DatabaseHandle();

  // Waits while another write transaction is live.
  std::expected<WriteTxn, TxnFailure> begin_write() const;
  std::expected<ReadTxn, TxnFailure> begin_read() const;
  // Closes the file cleanly and answers the first failure of the close (a
  // failed close leaves a file that the next open repairs). The handle is
  // then empty: only destruction may follow. A transaction still live keeps
  // the file open until it ends, and that part of the close goes unreported.
  StorageResult<void> close();
  // Whether every tree of the last commit matches its checksums: the check
  // repair makes of a commit, here on demand. Reads only; call it while no
  // write transaction is live.
  StorageResult<bool> verify() const;
  // The write-out and sync the last durable commit left owed, if any; also,
  // once a file operation failed, one whose completion answers that failure.
  std::optional<OwedSync> owed_sync() const;

  // The engine's inside, for the engine's own tests.
  DatabaseCore& core() const { return *core_; }

 private:
  std::unique_ptr<DatabaseCore> core_;
};

}  // namespace zelk
