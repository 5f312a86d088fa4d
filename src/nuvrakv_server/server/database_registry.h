#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/async/async_event.h"
#include "src/nuvrakv_server/async/async_rw_lock.h"
#include "src/nuvrakv_server/command_kit/database_handle.h"

namespace nuvrakv::server {

// A monotonic time point that a lookup may move forward while it holds the
// registry's lock only for reading.
class AccessTime {
 public:
  using Clock = std::chrono::steady_clock;
  AccessTime(Clock::time_point at = {}) : ticks_(at.time_since_epoch().count()) {}
  AccessTime(const AccessTime& other) : AccessTime(other.get()) {}
  AccessTime& operator=(const AccessTime& other) {
    ticks_.store(other.ticks_.load());
    return *this;
  }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  // Stores only when it moves by a millisecond or more: every command
  // touches its database, from every worker thread.
  void touch() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now - ticks_.load(std::memory_order_relaxed) >= kResolution) ticks_.store(now);
  }

 private:
  static constexpr Clock::rep kResolution =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
  std::atomic<Clock::rep> ticks_;
};

// One open database.
struct DatabaseEntry {
  std::string encryption_key;  // key text it was opened with
  mutable AccessTime last_access;
  BackendHandle handle;
};

// The registry of open databases. Callers hold its lock (`RegistryLock`) only
// for a lookup or a change of the tables, never while a file is opened or
// closed: a number whose open or close is in progress has an event in
// `transitions`, and whoever needs that database waits for it.
struct DatabaseRegistry {
  std::filesystem::path data_dir;
  std::string master_key;                  // key text of DB0
  std::vector<std::string> admin_pubkeys;  // as configured
  std::vector<std::string> admin_secrets;
  std::map<std::uint64_t, DatabaseEntry> databases;
  std::map<std::uint64_t, VectorStoreHandle> vector_stores;
  std::map<std::uint64_t, std::shared_ptr<async::AsyncEvent>> transitions;
  // Set when the databases are closed at shutdown: none is opened again.
  bool stopping = false;
};

using RegistryLock = async::AsyncRwLock<DatabaseRegistry>;

// The open database `db`, with its `last_access` refreshed; null when it is
// not open. Never opens anything; the registry's read lock is enough.
BackendHandle get_database(const DatabaseRegistry& registry, std::uint64_t db);

// Database `db`, opened with `key_text` when it is not open (DB0 with every
// commit durable). The error is the failure's text. (A database whose engine
// reported an I/O failure opens its file again itself, backend.h.)
// Takes the registry lock itself.
asio::awaitable<std::expected<BackendHandle, std::string>> open_database(RegistryLock& registry, std::uint64_t db,
                                                                         std::string key_text);

// DB0, opened with the master key text when needed.
asio::awaitable<std::expected<BackendHandle, std::string>> get_admin_database(RegistryLock& registry);

// Why a session's database cannot be used.
struct ResolveFailure {
  enum class Kind { NotLoaded, OpenFailed };
  Kind kind;
  std::string text;  // the open failure's text
};

// The session's current database: open, or opened from its record in DB0
// (NotLoaded when there is no usable record; OpenFailed with the cause when
// the record cannot be read). Takes the registry lock itself.
asio::awaitable<std::expected<BackendHandle, ResolveFailure>> resolve_database(RegistryLock& registry,
                                                                               std::uint64_t db);

// Whether databases may open again after `close_all_databases`.
enum class AfterClose { MayReopen, OpenNothing };

// Closes every open database cleanly, DB0 last, and those whose open was
// under way once it ends. With OpenNothing (at shutdown) no database opens
// after it.
asio::awaitable<void> close_all_databases(RegistryLock& registry, AfterClose after = AfterClose::MayReopen);

// Closes databases already taken out of `databases`, whose numbers are
// marked in `transitions`, then clears the marks.
asio::awaitable<void> finish_closing(RegistryLock& registry, std::vector<std::pair<std::uint64_t, BackendHandle>> closing);

// The `VectorStore` of `db`, made empty on first use; it stays for as long
// as the process runs, also when the database is closed for idleness.
VectorStoreHandle get_vector_store(DatabaseRegistry& registry, std::uint64_t db);

// "db" + number + ".zelk" in the data directory.
std::filesystem::path database_path(const std::filesystem::path& data_dir, std::uint64_t db);

}  // namespace nuvrakv::server
