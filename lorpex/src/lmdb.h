#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lorpex/src/bytes.h"
#include "lorpex/src/lmdb_error.h"

namespace lorpex {

namespace detail {
struct EnvironmentState;
}

// A named database of one environment: the environment's identity and the database number.
struct Database {
  MDB_dbi dbi = 0;
  const void* environment = nullptr;
};

struct EnvironmentOptions {
  std::size_t map_size = std::size_t{1} << 30;
  unsigned max_dbs = 10;
  unsigned flags = 0;
  mode_t mode = 0600;
};

class ReadTxn;
class WriteTxn;

// A shared handle on an open LMDB environment; the environment closes when the last handle (or
// transaction begun on it) is dropped. A directory is open at most once per process.
class Environment {
 public:
  static std::expected<Environment, LmdbError> open(const std::filesystem::path& directory,
                                                    const EnvironmentOptions& options = {});

  std::expected<ReadTxn, LmdbError> begin_read() const;
  std::expected<WriteTxn, LmdbError> begin_write() const;

  // Opens (with MDB_CREATE in flags: creates) a named database inside the write transaction.
  std::expected<Database, LmdbError> open_database(WriteTxn& txn, const char* name,
                                                   unsigned flags = MDB_CREATE) const;

  MDB_env* raw() const;
  const void* identity() const { return raw(); }

 private:
  explicit Environment(std::shared_ptr<detail::EnvironmentState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::EnvironmentState> state_;
};

// A live transaction; aborted when dropped unless committed. Not shared between threads.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void abort();
  MDB_txn* raw() const { return txn_; }
  bool read_only() const { return read_only_; }
  // The id of the committed state this transaction sees (read) or will commit (write).
  std::size_t id() const { return mdb_txn_id(txn_); }

  // One shared value kept with the environment for as long as it is open, for caches of what a
  // committed state holds. Safe to call from concurrent transactions.
  std::shared_ptr<const void> environment_cache() const;
  void set_environment_cache(std::shared_ptr<const void> cache) const;

  // Stops the process when the database does not belong to this transaction's environment.
  void check_database(Database database) const;

 protected:
  Transaction(MDB_txn* txn, std::shared_ptr<detail::EnvironmentState> env, bool read_only)
      : txn_(txn), env_(std::move(env)), read_only_(read_only) {}

  MDB_txn* txn_ = nullptr;
  std::shared_ptr<detail::EnvironmentState> env_;
  bool read_only_ = false;
};

class ReadTxn : public Transaction {
  friend class Environment;
  ReadTxn(MDB_txn* txn, std::shared_ptr<detail::EnvironmentState> env)
      : Transaction(txn, std::move(env), true) {}
};

class WriteTxn : public Transaction {
 public:
  std::expected<void, LmdbError> commit();

 private:
  friend class Environment;
  WriteTxn(MDB_txn* txn, std::shared_ptr<detail::EnvironmentState> env)
      : Transaction(txn, std::move(env), false) {}
};

struct Entry {
  Bytes key;
  Bytes value;
};

struct DatabaseStat {
  std::size_t entries = 0;
  std::size_t page_size = 0;
  unsigned depth = 0;
};

// Point operations. "Not found" is an ordinary outcome: none, or false.
std::expected<std::optional<Bytes>, LmdbError> get(const Transaction& txn, Database db, Bytes key);
std::expected<void, LmdbError> put(WriteTxn& txn, Database db, Bytes key, Bytes value,
                                   unsigned flags = 0);
std::expected<bool, LmdbError> del(WriteTxn& txn, Database db, Bytes key);
std::expected<DatabaseStat, LmdbError> stat(const Transaction& txn, Database db);

// A cursor over one database inside one transaction; closed when dropped.
class Cursor {
 public:
  static std::expected<Cursor, LmdbError> open(const Transaction& txn, Database db);

  Cursor(Cursor&& other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  std::expected<std::optional<Entry>, LmdbError> first() { return step(MDB_FIRST); }
  std::expected<std::optional<Entry>, LmdbError> next() { return step(MDB_NEXT); }
  // The first entry whose key is not below `key`.
  std::expected<std::optional<Entry>, LmdbError> set_range(Bytes key);
  // Deletes the entry under the cursor; false when LMDB reports it gone.
  std::expected<bool, LmdbError> delete_current(unsigned flags = 0);

 private:
  explicit Cursor(MDB_cursor* cursor) : cursor_(cursor) {}
  std::expected<std::optional<Entry>, LmdbError> step(MDB_cursor_op op, MDB_val* key = nullptr);

  MDB_cursor* cursor_ = nullptr;
};

}  // namespace lorpex
