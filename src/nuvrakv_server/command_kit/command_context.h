#pragma once

// What every command handler is built from, in server/commands and in
// vector_commands alike: its context and signature (here), the argument
// parsers (arguments.h) and the reply builders (replies.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/command_kit/database_handle.h"
#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::backend {
class WriteTurn;
}

namespace nuvrakv::server {

// The server's own state, which only the handlers that use it include.
struct ServerState;
struct ClientSession;

// Everything a handler is given for one request. What is filled depends on
// the command's stage: `store` from `Database` on, `vectors` only for
// `Vector`; `data_dir` for the rows flagged UsesDataDir and for `Vector`. The executor holds the database's guard while the
// handler runs, so a handler uses `store` and never locks it.
struct CommandContext {
  const ServerState& state;
  ClientSession& session;
  std::string_view name;  // upper-cased, as sent (a short form stays short)
  std::vector<std::string> args;
  // VECTOR.ADDBATCH: the bytes of the request's third element, which may be
  // a bulk of any bytes; absent for every other command.
  std::optional<std::vector<std::uint8_t>> raw_batch = std::nullopt;
  DataStore* store = nullptr;
  // Keeps the database open while the handler runs.
  BackendHandle database = nullptr;
  std::uint64_t db = 0;  // the database `store` belongs to
  std::filesystem::path data_dir = {};
  VectorStoreHandle vectors = nullptr;
  // The client's order of writes, when this write overlaps its earlier
  // ones; `store` then passes it once the write has queued.
  backend::WriteTurn* turn = nullptr;
};

// Every handler has one of these two forms; the asynchronous one for every
// handler that waits for storage or a lock.
using SyncHandler = protocol::RespValue (*)(CommandContext&);
using AsyncHandler = asio::awaitable<protocol::RespValue> (*)(CommandContext&);

}  // namespace nuvrakv::server
