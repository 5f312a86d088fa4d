#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/command_kit/command_context.h"
#include "src/nuvrakv_server/server/server_state.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"
#include "src/nuvrakv_server/testing/run_awaitable.h"

namespace nuvrakv::testing {

// A private data directory, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvrakv-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server state of its own and one session, for calling handlers directly.
class CommandFixture {
 public:
  explicit CommandFixture(std::vector<std::string> admin_pubkeys = {}, std::vector<std::string> admin_secrets = {})
      : channel_(server::make_shutdown_broadcast()),
        state(*server::ServerState::create(dir_.path() / "data", "master-key", std::move(admin_pubkeys),
                                           std::move(admin_secrets), channel_.first)) {}

  protocol::RespValue call(server::SyncHandler handler, std::vector<std::string> args) {
    auto context = make_context(std::move(args));
    return handler(context);
  }
  protocol::RespValue call(server::AsyncHandler handler, std::vector<std::string> args) {
    auto context = make_context(std::move(args));
    return run_awaitable(handler(context));
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  // Opens database `db` (DB0 under the master key) from its file in the
  // data directory and registers it, as the registry does.
  server::BackendHandle open_database(std::uint64_t db, const std::string& key_text = "master-key") {
    auto path = data_dir() / ("db" + std::to_string(db) + ".zelk");
    auto handle = std::make_shared<async::AsyncRwLock<DataStore>>(open_backend_or_die(path, key_text));
    run_awaitable([&]() -> asio::awaitable<void> {
      auto registry = co_await state.registry->write();
      registry->databases[db] = server::DatabaseEntry{key_text, std::chrono::steady_clock::now(), handle};
    }());
    return handle;
  }

  // Runs one backend operation on an open database's backend.
  template <class Operation>
  auto on(const server::BackendHandle& handle, Operation operation) {
    return run_awaitable([&]() -> decltype(operation(std::declval<DataStore&>())) {
      auto guard = co_await handle->read();
      co_return co_await operation(*guard);
    }());
  }

  // Gives the data handlers a database of their own as `store`.
  DataStore& open_database() {
    // Every commit durable, so no follow-up commit keeps a call waiting.
    return database.emplace(open_backend_or_die(dir_.path() / "db1.zelk", "test key", {.always_durable = true}));
  }

 private:
  server::CommandContext make_context(std::vector<std::string> args) {
    return server::CommandContext{.state = state, .session = session, .name = "TEST", .args = std::move(args),
                                  .store = database ? &*database : nullptr};
  }

  TempDir dir_;
  std::pair<server::ShutdownSender, server::ShutdownReceiver> channel_;

 public:
  server::ServerState state;
  server::ClientSession session;
  std::optional<DataStore> database;
};

}  // namespace nuvrakv::testing
