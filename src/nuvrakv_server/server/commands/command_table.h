#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// How far the executor takes a request before its handler runs.
enum class CommandStage {
  PreLogin,  // runs for every session; no database, no rights check
  Admin,     // logged-in sessions only; no database, no per-database rights check
  Database,  // login gate, rights, then the session's database is resolved
  Vector,    // as Database, plus the database's VectorStore; runs synchronously
};

// Facts about a command that the executor and the rights checks read.
enum CommandFlag : unsigned {
  ReadOnly = 1u << 0,   // only reads: public databases serve it without login
  Listed = 1u << 1,     // named in COMMAND's reply
  RawBatch = 1u << 2,   // its third element may be a non-UTF-8 bulk
  ReadRight = 1u << 3,  // a Read permission on the database allows it
  // Only server administrators may run it: the executor refuses everyone
  // else where the handler would start, once its stage's checks are passed.
  ServerAdminOnly = 1u << 4,
  // No Write or Admin permission allows it in `can_execute`; every other
  // name passes there with those permissions.
  BeyondWriteRight = 1u << 5,
  // Only an Admin permission on the current database allows it in
  // `can_execute`. The handlers of these rows check the database their
  // argument names.
  DatabaseAdminRight = 1u << 6,
  // Runs with the database's guard held for writing, apart from every
  // other command on that database; all others share it for reading.
  ExclusiveGuard = 1u << 7,
  // Its handler reads `data_dir` of its context (the executor copies it
  // only for these, not for every command).
  UsesDataDir = 1u << 8,
  // Its whole effect is one write of the backend with every check inside
  // that write: a connection may start it while its earlier writes still
  // wait for their commit (backend/write_turn.h).
  OneWrite = 1u << 9,
  // As OneWrite with one field-value pair after the key (HSET writes each
  // pair on its own).
  OneWritePerPair = 1u << 10,
  // A vector command that writes the index named by its first argument: it
  // waits in that index's write queue, holding no thread of the vector pool.
  IndexWrite = 1u << 11,
};

// `std::monostate`: the command's subsystem is not built in; it answers as
// an unknown command once it has passed its stage's checks.
using CommandHandler = std::variant<std::monostate, SyncHandler, AsyncHandler>;

// One row of the command table. `arity` counts the name, Redis style: N > 0
// exactly N elements, -N at least N, 0 unchecked (the handler checks itself,
// for instance to add a usage line). `alias` is a second name that answers
// as the row does (VADD for VECTOR.ADD); COMMAND never lists it.
struct CommandSpec {
  std::string_view name;
  CommandStage stage;
  unsigned flags;
  int arity;
  CommandHandler handler;
  std::string_view alias = {};

  bool has(CommandFlag flag) const { return (flags & flag) != 0; }
  bool arity_accepts(std::size_t elements) const;
  // OneWrite, or OneWritePerPair with one pair, for a request of `elements`.
  bool is_one_write(std::size_t elements) const;
};

// Every command, in COMMAND's order for the listed ones. The single source
// for dispatch, the read-only, pre-login and rights lists and COMMAND's reply.
std::span<const CommandSpec> command_table();

// The row of an upper-cased name or alias, or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace nuvrakv::server
