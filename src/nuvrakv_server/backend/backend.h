#pragma once

// The storage backend of one database file: the transactions over the
// engine table "data" (key layout in key_layout.h) in which DataStore runs
// the record work of its operations (records.h, stream_log.h,
// consumer_groups.h, stream_reports.h, key_listing.h), and the operations
// on the whole file. Stored texts only; the cipher lives one layer up in
// DataStore.
//
// Every transaction is a coroutine that waits for the engine lock (`db`):
// shared around a read transaction, exclusive around a write transaction.
// Every write goes through one internal function (`run_write`). Writes that
// arrive while a commit runs queue, and the next commit takes them all
// (group commit, write_queue.h): it picks the commit's durability once, runs
// each operation's record work in arrival order on the open table of one
// write transaction and commits; each write answers only after that commit.
// Record work does its checks before its first change where it can, and a
// work that fails leaves nothing behind, also beside others in one commit.
// Values are never deciphered here.
//
// After an I/O failure of the engine every commit is durable until one
// succeeds, so no write is answered OK that the file might not keep. The
// failed engine refuses writes; the next write opens the file again (which
// repairs it back to its last durable commit) before its commit, and reads
// go on in the failed engine until then.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/record_table.h"
#include "zelk/src/zelk.h"

namespace nuvrakv {

namespace backend {
class WriteTurn;
}

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_millis();

struct BackendOptions {
  // Every commit durable, and every write acknowledged only after it (DB0,
  // which holds the only copy of every database's key text).
  bool always_durable = false;
  // The longest a commit stays non-durable: the pacing rule's time limit, and
  // the delay of the durable commit that follows a non-durable one even when
  // no further write comes.
  std::chrono::milliseconds durable_interval = std::chrono::milliseconds(100);
};

struct CompactOutcome {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};

// COMPACT's working files beside the database file at `path`: the copy it
// writes, and the second name the original keeps until the copy is in.
std::filesystem::path compaction_copy_path(const std::filesystem::path& path);
std::filesystem::path compaction_backup_path(const std::filesystem::path& path);

// A (key, stored text) or (field, stored text) pair.
using TextPair = std::pair<std::string, std::string>;

class Backend {
 public:
  using ReadWork = std::move_only_function<BackendResult<void>(backend::ReadTable&)>;
  // A write's work may run more than once (a batch in which one work failed
  // after changing something runs again): it must leave what it captured
  // as it found it.
  using WriteWork = std::move_only_function<BackendResult<void>(backend::WriteTable&)>;

  // Opens the engine database, at first and again after an I/O failure.
  using EngineOpener = std::function<std::expected<zelk::DatabaseHandle, zelk::DatabaseOpenFailure>()>;

  // Opens (or creates) the database file; a file left by a crash is repaired.
  static BackendResult<Backend> open(std::filesystem::path path, BackendOptions options = {});
  // Over the engine database that `opener` opens, such as one over test
  // storage.
  static BackendResult<Backend> open_with(std::filesystem::path path, EngineOpener opener, BackendOptions options = {});

  Backend(Backend&&) noexcept;
  Backend& operator=(Backend&&) noexcept;
  ~Backend();

  const std::filesystem::path& path() const;

  // The durability of the next commit: Durable when 100 non-durable choices
  // have passed or 100 ms have gone by since the last durable one (always
  // for an always-durable backend), else NonDurable. Chosen once per commit,
  // whatever number of writes it holds. Never fails.
  zelk::CommitDurability write_durability();

  // This database for one command of a client with several writes under
  // way (write_turn.h): its write passes `turn` once queued.
  Backend in_turn(backend::WriteTurn& turn) const;

  // Whether the engine reported an I/O failure: it then refuses writes, and
  // the next write opens the file again (repairing it) first.
  bool needs_reopen() const;

  // Runs `work` (ReadTable& -> BackendResult<T>) in one read transaction.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, backend::ReadTable&>> read(F work);
  // Runs `work` (WriteTable& -> BackendResult<T>) in one write transaction;
  // committed when it succeeds, aborted when it fails.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, backend::WriteTable&>> write(F work);

  // Removes every record of the database in one transaction.
  asio::awaitable<BackendResult<void>> flush_all();
  // Rewrites the file with only its live records and swaps it in; the path
  // always names a whole database file, and no acknowledged write is lost.
  asio::awaitable<BackendResult<CompactOutcome>> compact();
  // One durable commit without changes: everything committed before is then
  // durable.
  asio::awaitable<BackendResult<void>> commit_durably();
  // Closes the engine database cleanly once the running transaction ends
  // and answers the close's failure (the file is then repaired at its next
  // open); later operations fail. Closing again does nothing.
  asio::awaitable<BackendResult<void>> close();

  // The state shared with the durable follow-up task (backend_internal.h).
  struct Shared;

 private:
  explicit Backend(std::shared_ptr<Shared> shared, backend::WriteTurn* turn = nullptr);

  asio::awaitable<BackendResult<void>> run_read(ReadWork work);
  asio::awaitable<BackendResult<void>> run_write(WriteWork work);

  std::shared_ptr<Shared> shared_;
  backend::WriteTurn* turn_ = nullptr;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&, backend::ReadTable&>> Backend::read(F work) {
  using Result = std::invoke_result_t<F&, backend::ReadTable&>;
  std::optional<Result> out;
  auto status = co_await run_read([&](backend::ReadTable& table) -> BackendResult<void> {
    out.emplace(work(table));
    if (!*out) return std::unexpected(out->error());
    return {};
  });
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return std::move(*out);
}

template <class F>
asio::awaitable<std::invoke_result_t<F&, backend::WriteTable&>> Backend::write(F work) {
  using Result = std::invoke_result_t<F&, backend::WriteTable&>;
  std::optional<Result> out;
  auto status = co_await run_write([&](backend::WriteTable& table) -> BackendResult<void> {
    out.emplace(work(table));
    if (!*out) return std::unexpected(out->error());
    return {};
  });
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return std::move(*out);
}

}  // namespace nuvrakv
