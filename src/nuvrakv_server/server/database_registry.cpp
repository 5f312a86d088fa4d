/*
 * Shares one open of a database file among the tasks that ask for the same number, without holding
 * the registry lock during file work. The task that finds a number closed leaves an event in
 * `transitions`, opens the file unlocked, then locks again to publish the handle and remove the
 * event before it wakes the waiters. Resolving an ordinary number tries the open table first, then
 * takes the key text from its record in DB0, so DB0 may be opened on the way. Closing takes
 * handles out of the table under the same marks.
 */
#include "src/nuvrakv_server/server/database_registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/database_metadata.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/server/server_state.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::server {
namespace {

using logging::kServerTarget;

// What the registry lock's holder decided about one number.
struct OpenStep {
  BackendHandle open = nullptr;                    // already open: done
  std::shared_ptr<async::AsyncEvent> wait_for = nullptr;  // someone else is opening or closing it
  // Whoever receives this must erase the mark and set the event, also on failure, or the waiters
  // never wake.
  std::shared_ptr<async::AsyncEvent> ours = nullptr;      // we open it
  std::filesystem::path data_dir = {};
  bool refused = false;                            // the server is stopping
};

// Needs the write lock, because finding a closed number and marking it must be one step; otherwise
// two tasks could both open the file. Checking `stopping` first refuses even a database that is
// still open.
OpenStep decide(DatabaseRegistry& registry, std::uint64_t db) {
  if (registry.stopping) return {.refused = true};
  if (auto it = registry.transitions.find(db); it != registry.transitions.end()) return {.wait_for = it->second};
  OpenStep step;
  if (auto it = registry.databases.find(db); it != registry.databases.end()) {
    it->second.last_access.touch();
    return {.open = it->second.handle};
  }
  step.ours = std::make_shared<async::AsyncEvent>();
  registry.transitions.emplace(db, step.ours);
  step.data_dir = registry.data_dir;
  return step;
}

// A failed close is only logged, so the caller goes on to the remaining databases.
asio::awaitable<void> close_handle(std::uint64_t db, const BackendHandle& handle) {
  if (!handle) co_return;
  auto guard = co_await handle->read();
  if (!guard.get()) co_return;
  if (auto closed = co_await guard->close(); !closed) {
    logging::error(kServerTarget, "Closing database {} failed: {}", db, closed.error().text());
  }
}

// Opens the file; runs without the registry lock.
std::expected<DataStore, std::string> open_file(const std::filesystem::path& data_dir, std::uint64_t db,
                                                       const std::string& key_text) {
  const auto path = database_path(data_dir, db);
  logging::info(kServerTarget, "Opening database {} at {:?}", db, path.string());
  if (auto error = create_private_directories(data_dir)) {
    return std::unexpected(BackendError(BackendError::Io{error.message()}).text());
  }
  auto opened = DataStore::open(path, key_text, BackendOptions{.always_durable = db == 0});
  if (!opened) return std::unexpected(opened.error().text());
  return std::move(*opened);
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& data_dir, std::uint64_t db) {
  return data_dir / ("db" + std::to_string(db) + ".zelk");
}

// A number being opened or closed is normally not in the table, so it gives null here, and the
// caller's `open_database` then waits for the transition.
BackendHandle get_database(const DatabaseRegistry& registry, std::uint64_t db) {
  auto it = registry.databases.find(db);
  if (it == registry.databases.end()) return nullptr;
  it->second.last_access.touch();
  return it->second.handle;
}

// When the database is already open, `key_text` is not compared with the key it was opened with;
// the existing handle is returned.
asio::awaitable<std::expected<BackendHandle, std::string>> open_database(RegistryLock& registry, std::uint64_t db,
                                                                         std::string key_text) {
  OpenStep step;
  for (;;) {
    {
      // The guard ends with this block. Waiting below with it held would block the other task,
      // which needs the write lock to remove its mark.
      auto guard = co_await registry.write();
      step = decide(*guard, db);
    }
    if (step.open) co_return step.open;
    if (step.refused) co_return std::unexpected("server is shutting down");
    if (step.ours) break;
    // The wake-up does not say how the transition ended, so the loop decides again. After a failed
    // open, one of the waiters finds no mark and tries the open itself.
    co_await step.wait_for->wait();
  }
  auto opened = open_file(step.data_dir, db, key_text);
  BackendHandle handle;
  if (opened) handle = std::make_shared<async::AsyncRwLock<DataStore>>(std::move(*opened));
  {
    // The entry goes in and the mark comes out under one lock, so no task sees the number as
    // neither open nor in transition and opens the file a second time. A failed open only removes
    // the mark.
    auto guard = co_await registry.write();
    if (handle) {
      guard->databases.insert_or_assign(
          db, DatabaseEntry{std::move(key_text), AccessTime::Clock::now(), handle});
    }
    guard->transitions.erase(db);
  }
  // Set after the mark is gone: a waiter woken earlier could find the same event again, already
  // set.
  step.ours->set();
  if (!handle) co_return std::unexpected(std::move(opened).error());
  co_return handle;
}

asio::awaitable<std::expected<BackendHandle, std::string>> get_admin_database(RegistryLock& registry) {
  std::string master_key;
  {
    // The key is copied so that the read lock can be released before `open_database` asks for the
    // write lock.
    auto guard = co_await registry.read();
    if (auto handle = get_database(*guard, 0)) co_return handle;
    master_key = guard->master_key;
  }
  co_return co_await open_database(registry, 0, std::move(master_key));
}

asio::awaitable<std::expected<BackendHandle, ResolveFailure>> resolve_database(RegistryLock& registry,
                                                                               std::uint64_t db) {
  auto open_failed = [](std::string text) { return ResolveFailure{ResolveFailure::Kind::OpenFailed, std::move(text)}; };
  if (db == 0) {
    auto admin = co_await get_admin_database(registry);
    if (!admin) co_return std::unexpected(open_failed(std::move(admin).error()));
    co_return std::move(*admin);
  }
  {
    // Uncontended, the lock is taken without suspending.
    auto guard = registry.try_read();
    if (!guard) guard.emplace(co_await registry.read());
    if (auto handle = get_database(**guard, db)) co_return handle;
  }
  // Not open (never yet, closed when idle, or dropped after a failure): its
  // record in DB0 holds the key text to open it with.
  auto admin = co_await get_admin_database(registry);
  if (!admin) co_return std::unexpected(open_failed(std::move(admin).error()));
  BackendResult<std::optional<std::string>> record = std::nullopt;
  {
    auto db0 = co_await (*admin)->read();
    record = co_await db0->get("admin:db:" + std::to_string(db));
  }
  // A record that cannot be read says nothing about the database.
  if (!record) co_return std::unexpected(open_failed(record.error().text()));
  std::optional<std::string> key_text;
  // A missing record and one that does not parse both leave `key_text` empty and end as NotLoaded.
  if (*record) {
    if (auto metadata = DatabaseMetadata::from_json(**record)) key_text = std::move(metadata->encryption_key);
  }
  if (!key_text) co_return std::unexpected(ResolveFailure{ResolveFailure::Kind::NotLoaded, {}});
  auto opened = co_await open_database(registry, db, std::move(*key_text));
  if (!opened) co_return std::unexpected(open_failed(std::move(opened).error()));
  co_return std::move(*opened);
}

// Works in three steps: close the files without the lock, remove the marks under it, then wake the
// waiters once it is released. Clearing a mark before its file is closed would let a new open run
// into the old one.
asio::awaitable<void> finish_closing(RegistryLock& registry,
                                     std::vector<std::pair<std::uint64_t, BackendHandle>> closing) {
  for (auto& [db, handle] : closing) {
    co_await close_handle(db, handle);
    // Drops this reference before the mark goes; a command may still hold its own handle to the
    // closed store.
    handle.reset();
  }
  std::vector<std::shared_ptr<async::AsyncEvent>> done;
  {
    auto guard = co_await registry.write();
    for (const auto& [db, handle] : closing) {
      if (auto it = guard->transitions.find(db); it != guard->transitions.end()) {
        done.push_back(it->second);
        guard->transitions.erase(it);
      }
    }
  }
  for (auto& event : done) event->set();
}

asio::awaitable<void> close_all_databases(RegistryLock& registry, AfterClose after) {
  // An open under way when the stop began adds its database when it ends.
  for (bool again = true; again;) {
    std::vector<std::pair<std::uint64_t, BackendHandle>> closing;
    std::vector<std::shared_ptr<async::AsyncEvent>> under_way;
    {
      auto guard = co_await registry.write();
      // Set under the same lock as the scan below, so an open either left its mark already and is
      // seen there, or is refused.
      if (after == AfterClose::OpenNothing) guard->stopping = true;
      for (auto& [db, entry] : guard->databases) {
        if (guard->transitions.contains(db)) continue;
        guard->transitions.emplace(db, std::make_shared<async::AsyncEvent>());
        // Moving the handle out leaves null in the entry, which is how `erase_if` below finds the
        // entries to remove.
        closing.emplace_back(db, std::move(entry.handle));
      }
      std::erase_if(guard->databases, [](const auto& item) { return !item.second.handle; });
      for (const auto& [db, event] : guard->transitions) {
        const auto ours = [db](const auto& item) { return item.first == db; };
        if (std::ranges::none_of(closing, ours)) under_way.push_back(event);
      }
    }
    // DB0 (the first number) last.
    if (!closing.empty() && closing.front().first == 0) {
      // The map is ordered by number, so DB0 can only be in front: 0, 1, 3 becomes 1, 3, 0.
      std::rotate(closing.begin(), closing.begin() + 1, closing.end());
    }
    co_await finish_closing(registry, std::move(closing));
    if (after == AfterClose::MayReopen) break;
    for (auto& event : under_way) co_await event->wait();
    // An open that was under way may have added its database after the scan, so another pass
    // collects it. With `stopping` set no new open begins, and a pass that finds nothing under way
    // is the last.
    again = !under_way.empty();
  }
}

// Needs the write lock, since a first use inserts into the map. `try_emplace` adds a null handle,
// and `made` is true only then, so later calls share the first store.
VectorStoreHandle get_vector_store(DatabaseRegistry& registry, std::uint64_t db) {
  auto [it, made] = registry.vector_stores.try_emplace(db);
  if (made) it->second = std::make_shared<VectorStore>(registry.data_dir, db);
  return it->second;
}

}  // namespace nuvrakv::server
