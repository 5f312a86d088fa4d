// FLUSHDB's removal of every record and COMPACT's rewrite of the file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/backend_internal.h"
#include "src/nuvrakv_server/backend/records.h"

namespace nuvrakv {
namespace {

namespace fs = std::filesystem;

BackendError io_error(std::string_view what, const fs::path& path, int code) {
  return BackendError::Io{std::string(what) + " " + path.string() + ": " + std::strerror(code) + " (os error " +
                          std::to_string(code) + ")"};
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Makes a file's data, or a directory's entries, durable.
BackendResult<void> sync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("cannot open", path, errno));
  const int synced = directory ? ::fsync(fd) : ::fdatasync(fd);
  const int code = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(io_error("cannot sync", path, code));
  return {};
}

fs::path directory_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Copies every record of `from` into a new database file at `copy`; false
// when "data" was never committed (nothing to copy).
BackendResult<bool> copy_records(const zelk::DatabaseHandle& from, const fs::path& copy) {
  auto source_txn = from.begin_read();
  if (!source_txn) return std::unexpected(BackendError::Transaction{std::move(source_txn).error()});
  auto source = source_txn->open_data_table();
  if (!source) {
    if (source.error().is<zelk::TableError::DoesNotExist>()) return false;
    return std::unexpected(BackendError::Table{std::move(source).error()});
  }
  auto target = zelk::DatabaseHandle::open(copy.string(), {.mode = zelk::OpenMode::CreateNew});
  if (!target) return std::unexpected(BackendError::Database{std::move(target).error()});
  auto txn = target->begin_write();
  if (!txn) return std::unexpected(BackendError::Transaction{std::move(txn).error()});
  txn->set_durability(zelk::CommitDurability::Durable);
  auto table = txn->open_data_table();
  if (!table) return std::unexpected(BackendError::Table{std::move(table).error()});
  auto range = source->range_from("");
  if (!range) return std::unexpected(BackendError::storage(std::move(range).error()));
  backend::WriteTable writer(*table);
  BackendResult<void> inserted;
  RETURN_IF_ERROR(backend::walk_records(std::move(*range), "", [&](std::string& key, std::string& value) {
    inserted = writer.insert(key, value);
    return inserted ? backend::Walk::Continue : backend::Walk::Stop;
  }));
  RETURN_IF_ERROR(inserted);
  table->close();
  if (auto committed = txn->commit(); !committed) {
    return std::unexpected(BackendError::Commit{std::move(committed).error()});
  }
  // The copy goes in only when its close, which records its state, succeeded.
  if (auto closed = target->close(); !closed) return std::unexpected(BackendError::storage(std::move(closed).error()));
  return true;
}

}  // namespace

fs::path compaction_copy_path(const fs::path& path) { return fs::path(path).replace_extension("compact.tmp"); }
fs::path compaction_backup_path(const fs::path& path) { return fs::path(path).replace_extension("backup"); }

asio::awaitable<BackendResult<void>> Backend::flush_all() {
  co_return co_await write([&](backend::WriteTable& t) -> BackendResult<void> {
    ASSIGN_OR_RETURN(auto keys, backend::owned_keys(t, "", nullptr));
    for (const std::string& key : keys) RETURN_IF_ERROR(t.remove(key));
    return {};
  });
}

// The engine lock is held from the copy through the swap, so no write can
// commit into the old file after the copy was made. The path names a whole
// database file throughout: the original is kept under a second name (a hard
// link) while the synced copy is renamed over the path, and that name goes
// once the copy has been opened, before any write reaches the copy: a
// backup found at start-up is then never older than what the path holds.
asio::awaitable<BackendResult<CompactOutcome>> Backend::compact() {
  auto shared = shared_;
  const fs::path& path = shared->path;
  const fs::path copy = compaction_copy_path(path);
  const fs::path backup = compaction_backup_path(path);
  const fs::path directory = directory_of(path);
  std::optional<zelk::DatabaseHandle> retired;
  CompactOutcome outcome;
  auto result = co_await [&]() -> asio::awaitable<BackendResult<void>> {
    auto guard = co_await shared->db.write();
    CO_RETURN_IF_ERROR(ready_for_write(*shared, *guard));
    CO_RETURN_IF_ERROR(commit_nothing_durably(*shared, *guard));
    outcome.old_size = file_size_or_zero(path);
    std::error_code ignored;
    fs::remove(copy, ignored);
    auto copied = copy_records(*guard->handle, copy);
    // A copy that failed (a full disk, say) would only hold space.
    if (!copied) {
      fs::remove(copy, ignored);
      co_return std::unexpected(std::move(copied).error());
    }
    if (!*copied) {
      fs::remove(copy, ignored);
      outcome.new_size = outcome.old_size;
      co_return BackendResult<void>{};
    }
    outcome.new_size = file_size_or_zero(copy);
    if (auto synced = sync_path(copy, false); !synced) {
      fs::remove(copy, ignored);
      co_return std::unexpected(std::move(synced).error());
    }
    fs::remove(backup, ignored);
    if (::link(path.c_str(), backup.c_str()) != 0) {
      const int code = errno;
      fs::remove(copy, ignored);
      co_return std::unexpected(io_error("cannot link", backup, code));
    }
    if (::rename(copy.c_str(), path.c_str()) != 0) {
      const int code = errno;
      fs::remove(backup, ignored);
      fs::remove(copy, ignored);
      co_return std::unexpected(io_error("cannot rename", copy, code));
    }
    (void)sync_path(directory, true);
    auto reopened = zelk::DatabaseHandle::open(path.string());
    if (!reopened) {
      // The original, still open here, goes back to its name.
      if (::rename(backup.c_str(), path.c_str()) != 0) {
        // The path now holds the copy, which this handle does not write:
        // close it, so nothing is acknowledged that the file will not keep,
        // and let the database be opened again from the path.
        retired = std::move(guard->handle);
        guard->handle.reset();
        shared->state.store(EngineState::Failed);
      }
      (void)sync_path(directory, true);
      co_return std::unexpected(BackendError::Database{std::move(reopened).error()});
    }
    retired = std::move(guard->handle);
    guard->handle = std::move(*reopened);
    shared->deadlines.forget();
    shared->reset_pacing();
    fs::remove(backup, ignored);
    (void)sync_path(directory, true);
    co_return BackendResult<void>{};
  }();
  // The old file's clean close, outside the engine lock.
  retired.reset();
  if (!result) {
    shared->note(result.error());
    co_return std::unexpected(std::move(result).error());
  }
  co_return outcome;
}

}  // namespace nuvrakv
