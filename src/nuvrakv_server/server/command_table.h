#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/database_registry.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Everything a handler may be given for one request. What is filled depends
// on the command's stage: `database` and `data_dir` from `Database` on,
// `vectors` only for `Vector`.
struct CommandContext {
  const ServerState& state;
  ClientSession& session;
  std::string_view name;  // upper-cased
  std::vector<std::string> args;
  // VECTOR.ADDBATCH / VADDBATCH: the bytes of the request's third element,
  // which may be a bulk of any bytes; absent for every other command.
  std::optional<std::vector<std::uint8_t>> raw_batch;
  DatabaseHandle database;
  std::filesystem::path data_dir;
  VectorStoreHandle vectors;
};

// How far the executor takes a request before its handler runs.
enum class CommandStage {
  PreLogin,  // runs for every session; no database, no rights check
  Admin,     // logged-in sessions only; the handler checks rights itself
  Database,  // login gate, rights, then the session's database is resolved
  Vector,    // as Database, plus the database's VectorStore; runs synchronously
};

enum CommandFlag : unsigned {
  ReadOnly = 1u << 0,  // public databases serve it without login
  Listed = 1u << 1,    // named in COMMAND's reply
  RawBatch = 1u << 2,  // its third element may be a non-UTF-8 bulk
};

using SyncHandler = protocol::RespValue (*)(CommandContext&);
using AsyncHandler = asio::awaitable<protocol::RespValue> (*)(CommandContext&);
// `std::monostate`: the command's subsystem is not built in; it answers as
// an unknown command once it has passed its stage's checks.
using CommandHandler = std::variant<std::monostate, SyncHandler, AsyncHandler>;

// One row of the command table. `arity` counts the name, Redis style: N > 0
// exactly N elements, -N at least N, 0 unchecked (the handler checks itself,
// for instance to add a usage line).
struct CommandSpec {
  std::string_view name;
  CommandStage stage;
  unsigned flags;
  int arity;
  CommandHandler handler;

  bool has(CommandFlag flag) const { return (flags & flag) != 0; }
  bool arity_accepts(std::size_t elements) const;
};

// Every command, in COMMAND's order for the listed ones. The single source
// for dispatch, the read-only and pre-login lists and COMMAND's reply.
std::span<const CommandSpec> command_table();

// The row of an upper-cased name, or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace nuvrakv::server
