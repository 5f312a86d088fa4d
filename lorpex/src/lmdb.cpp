/*
 * Wraps LMDB's C handles in owning types and turns its return codes into std::expected, with a
 * missing key as an ordinary result instead of an error. An environment is registered under its
 * resolved path so that a process opens it once. Transactions share ownership of the environment's
 * state, so it is closed only after the last of them is gone. Functions taking a Database first
 * check that it belongs to the transaction's environment.
 */
#include "lorpex/src/lmdb.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/fatal.h"

namespace lorpex {
namespace detail {

// The resolved paths of the environments open in this process.
class OpenEnvironments {
 public:
  // Lookup and insertion happen under one lock, so of two threads opening the same path only one
  // gets true.
  bool insert(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

OpenEnvironments& open_environments() {
  // A function-local static is created on first use, and the language makes that safe when several
  // threads arrive together.
  static OpenEnvironments set;
  return set;
}

struct EnvironmentState {
  MDB_env* env = nullptr;
  std::string path;
  std::mutex cache_mutex;
  // The shared_ptr remembers how to delete the original object although its type is erased;
  // whoever reads the cache has to know which type to cast back to.
  std::shared_ptr<const void> cache;

  ~EnvironmentState() {
    // Close first, then release the path: in the other order another thread could open the same
    // environment while this one is still open, which LMDB forbids within a process. It also
    // cleans up after a failed open, where env is null if creation itself failed.
    if (env != nullptr) mdb_env_close(env);
    open_environments().erase(path);
  }
};

}  // namespace detail

namespace {

MDB_val to_val(Bytes bytes) {
  // MDB_val has no const form. The cast is only for passing keys and values in, which LMDB reads
  // and does not write through this pointer.
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

// The result is a view into LMDB's memory, not a copy. It holds until the transaction ends or, in
// a write transaction, until the next update.
Bytes from_val(const MDB_val& val) {
  return {static_cast<const std::uint8_t*>(val.mv_data), val.mv_size};
}

std::string resolved_path(const std::filesystem::path& directory) {
  std::error_code ec;
  // Resolving symbolic links and dots gives two spellings of one directory the same entry.
  // canonical fails for a path that does not exist, hence the fallback.
  auto path = std::filesystem::canonical(directory, ec);
  if (ec) path = std::filesystem::absolute(directory, ec);
  return path.string();
}

}  // namespace

std::expected<Environment, LmdbError> Environment::open(const std::filesystem::path& directory,
                                                        const EnvironmentOptions& options) {
  std::string path = resolved_path(directory);
  // The state is created only after this succeeds. If it existed earlier, its destructor would
  // release the path that belongs to the environment already open.
  if (!detail::open_environments().insert(path)) return std::unexpected(LmdbError::environment_already_open());
  auto state = std::make_shared<detail::EnvironmentState>();
  // Set before the first step that can fail, since from here on the destructor of the state
  // releases the path on every early return.
  state->path = path;
  if (int rc = mdb_env_create(&state->env); rc != 0) return std::unexpected(LmdbError::from_code(rc));
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a size of 1048576 passes and 1000000 is refused.
  if (options.map_size % page != 0) {
    return std::unexpected(LmdbError::map_size_not_page_multiple(options.map_size, page));
  }
  if (int rc = mdb_env_set_mapsize(state->env, options.map_size); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  // LMDB accepts the database limit only before mdb_env_open, so this must stay above it.
  if (int rc = mdb_env_set_maxdbs(state->env, options.max_dbs); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  if (int rc = mdb_env_open(state->env, directory.c_str(), options.flags, options.mode); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  return Environment(std::move(state));
}

MDB_env* Environment::raw() const { return state_->env; }

std::expected<ReadTxn, LmdbError> Environment::begin_read() const {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(state_->env, nullptr, MDB_RDONLY, &txn); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  // The transaction receives the shared state, so the environment stays open even if every
  // Environment object goes away first.
  return ReadTxn(txn, state_);
}

std::expected<WriteTxn, LmdbError> Environment::begin_write() const {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(state_->env, nullptr, 0, &txn); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  return WriteTxn(txn, state_);
}

std::expected<Database, LmdbError> Environment::open_database(WriteTxn& txn, const char* name,
                                                              unsigned flags) const {
  MDB_dbi dbi = 0;
  // LMDB keeps a newly opened handle private to this transaction until it commits; other
  // transactions may use it only after that.
  if (int rc = mdb_dbi_open(txn.raw(), name, flags, &dbi); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  return Database{dbi, identity()};
}

Transaction::Transaction(Transaction&& other) noexcept
    : txn_(std::exchange(other.txn_, nullptr)), env_(std::move(other.env_)), read_only_(other.read_only_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The old transaction must end before env_ is replaced: env_ may be the last owner, and
    // releasing it would close the environment under a live transaction.
    abort();
    txn_ = std::exchange(other.txn_, nullptr);
    env_ = std::move(other.env_);
    read_only_ = other.read_only_;
  }
  return *this;
}

std::shared_ptr<const void> Transaction::environment_cache() const {
  // The lock covers just the copy of the pointer. The caller's copy keeps the object alive even
  // when another thread replaces the cache right after.
  std::lock_guard lock(env_->cache_mutex);
  return env_->cache;
}

void Transaction::set_environment_cache(std::shared_ptr<const void> cache) const {
  std::lock_guard lock(env_->cache_mutex);
  env_->cache = std::move(cache);
}

Transaction::~Transaction() { abort(); }

void Transaction::abort() {
  // Clearing the pointer makes a second call harmless, so the destructor does nothing after a
  // commit, a move or an earlier abort.
  if (txn_ != nullptr) mdb_txn_abort(std::exchange(txn_, nullptr));
}

void Transaction::check_database(Database database) const {
  // A transaction that has ended or been moved from is refused as well. A dbi is a small number
  // that has meaning only within its environment, so a foreign one could name some other database.
  if (txn_ == nullptr || mdb_txn_env(txn_) != database.environment) {
    common::fatal_error("The database environment doesn't match the transaction's environment");
  }
}

std::expected<void, LmdbError> WriteTxn::commit() {
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared before the
  // code is looked at; otherwise the destructor would abort a freed handle.
  int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  if (rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return {};
}

std::expected<std::optional<Bytes>, LmdbError> get(const Transaction& txn, Database db, Bytes key) {
  txn.check_database(db);
  MDB_val k = to_val(key);
  MDB_val v{};
  int rc = mdb_get(txn.raw(), db.dbi, &k, &v);
  // A missing key gives an empty optional, whereas a stored value of length zero gives an optional
  // holding an empty view.
  if (rc == MDB_NOTFOUND) return std::optional<Bytes>{};
  if (rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return std::optional<Bytes>{from_val(v)};
}

std::expected<void, LmdbError> put(WriteTxn& txn, Database db, Bytes key, Bytes value,
                                   unsigned flags) {
  txn.check_database(db);
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  if (int rc = mdb_put(txn.raw(), db.dbi, &k, &v, flags); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  return {};
}

std::expected<bool, LmdbError> del(WriteTxn& txn, Database db, Bytes key) {
  txn.check_database(db);
  MDB_val k = to_val(key);
  // With a null value, LMDB deletes all the values of the key when the database allows duplicates.
  int rc = mdb_del(txn.raw(), db.dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return true;
}

std::expected<DatabaseStat, LmdbError> stat(const Transaction& txn, Database db) {
  txn.check_database(db);
  MDB_stat s{};
  if (int rc = mdb_stat(txn.raw(), db.dbi, &s); rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return DatabaseStat{s.ms_entries, s.ms_psize, s.ms_depth};
}

std::expected<Cursor, LmdbError> Cursor::open(const Transaction& txn, Database db) {
  txn.check_database(db);
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn.raw(), db.dbi, &cursor); rc != 0) {
    return std::unexpected(LmdbError::from_code(rc));
  }
  // The cursor gets the bare handle and no share in the transaction. LMDB frees the cursors of a
  // write transaction when it ends, so such a cursor has to be destroyed before that.
  return Cursor(cursor);
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
    cursor_ = std::exchange(other.cursor_, nullptr);
  }
  return *this;
}

Cursor::~Cursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

std::expected<std::optional<Entry>, LmdbError> Cursor::set_range(Bytes key) {
  MDB_val k = to_val(key);
  // Lands on the first key equal to or greater than the given one. A scan by prefix must therefore
  // test the prefix of what it gets: without Links records, the Links prefix can land on an Item
  // key.
  return step(MDB_SET_RANGE, &k);
}

std::expected<std::optional<Entry>, LmdbError> Cursor::step(MDB_cursor_op op, MDB_val* key) {
  // LMDB overwrites the key with the one it found, so it works on a local copy. Operations that
  // only move the cursor need no key and pass null.
  MDB_val k = key != nullptr ? *key : MDB_val{};
  MDB_val v{};
  int rc = mdb_cursor_get(cursor_, &k, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<Entry>{};
  if (rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return std::optional<Entry>{Entry{from_val(k), from_val(v)}};
}

std::expected<bool, LmdbError> Cursor::delete_current(unsigned flags) {
  // Deleting is an update, so views read earlier in this transaction must not be used afterwards.
  int rc = mdb_cursor_del(cursor_, flags);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return std::unexpected(LmdbError::from_code(rc));
  return true;
}

}  // namespace lorpex
