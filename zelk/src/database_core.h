#pragma once

// The inside of a DatabaseHandle: the shared page store and transaction
// tracker of one open file, and the handle's close.

#include <memory>
#include <string>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/txn_tracker.h"
#include "zelk/src/zelk.h"

namespace zelk {

class WriteTxnState;
class ReadTxnState;

// Invariant: `store` and `tracker` are set until close().
// close() (or destruction) is the first layer of the clean close: unless
// the allocator state saved by the last commit is current, one last write
// transaction records it (two-phase); the page store's own close follows
// when its last holder lets go.
class DatabaseCore {
 public:
  DatabaseCore(std::shared_ptr<PageStore> store, std::shared_ptr<TxnTracker> tracker)
      : store_(std::move(store)), tracker_(std::move(tracker)) {}
  ~DatabaseCore();
  // The clean close; answers its first failure. Only the destructor may
  // follow.
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;

  StorageResult<void> close();
  std::expected<std::unique_ptr<WriteTxnState>, TxnFailure> begin_write();
  std::expected<std::unique_ptr<ReadTxnState>, TxnFailure> begin_read();

  const std::shared_ptr<PageStore>& store() const { return store_; }
  const std::shared_ptr<TxnTracker>& tracker() const { return tracker_; }

 private:
  StorageResult<void> record_allocator_state();

  std::shared_ptr<PageStore> store_;
  std::shared_ptr<TxnTracker> tracker_;
};

// Settings fixed at open.
inline constexpr std::uint32_t kPageSize = 4096;
inline constexpr std::uint64_t kReadCacheBytes = 9ull * 107374182ull;
inline constexpr std::uint64_t kWriteBufferBytes = 107374182ull;
inline constexpr std::uint32_t kRegionCapacity = 1048576;
inline constexpr std::uint64_t kInitialUsableBytes = 1048576;

// Opens the database file at `path` (creating it when `options` allow and
// it is absent, or when an interrupted create left it without a header),
// repairs it when needed (and allowed) and restores its savepoint
// registrations.
std::expected<std::unique_ptr<DatabaseCore>, DatabaseOpenFailure> open_database_file(const std::string& path,
                                                                                   OpenOptions options = {});
// The same over a storage that already holds the file's lock.
std::expected<std::unique_ptr<DatabaseCore>, DatabaseOpenFailure> open_database_storage(
    std::shared_ptr<RawStorage> storage, bool repair = true);

}  // namespace zelk
