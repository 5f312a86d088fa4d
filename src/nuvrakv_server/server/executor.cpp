#include "src/nuvrakv_server/server/executor.h"

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/access/access_checks.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/session_rights.h"
#include "src/nuvrakv_server/server/commands/command_table.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/vector_commands/vector_pool.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

constexpr std::string_view noauth_text =
    "NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.";
constexpr std::string_view invalid_argument_text =
    "ERR invalid argument: arguments must be valid UTF-8 bulk strings";

PreparedRequest parse_request(RespValue& request) {
  auto* array = request.get_if<protocol::Array>();
  if (!array) return protocol::error_reply("ERR invalid command format");
  if (!array->elements || array->elements->empty()) return protocol::error_reply("ERR empty command");
  auto& elements = *array->elements;
  auto* first = elements.front().get_if<protocol::BulkString>();
  if (!first || !first->text) return protocol::error_reply("ERR invalid command");

  ParsedCommand parsed{protocol::to_upper_full(*first->text), nullptr, {}, std::nullopt, elements.size()};
  parsed.spec = find_command(parsed.name);
  const bool raw_batch = parsed.spec && parsed.spec->has(RawBatch);
  parsed.args.reserve(elements.size() - 1);
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (auto* bulk = elements[i].get_if<protocol::BulkString>(); bulk && bulk->text) {
      if (raw_batch && i == 2) parsed.raw_batch.emplace(bulk->text->begin(), bulk->text->end());
      parsed.args.push_back(std::move(*bulk->text));
    } else if (auto* bytes = elements[i].get_if<protocol::BulkBytes>(); raw_batch && i == 2 && bytes && bytes->bytes) {
      parsed.raw_batch = std::move(bytes->bytes);
    } else {
      return protocol::error_reply(invalid_argument_text);
    }
  }
  return parsed;
}

// The reply that refuses the request where its handler would start: a row
// without a handler, a wrong count of elements, or a command for server
// administrators only.
std::optional<RespValue> refuse_before_handler(const CommandSpec& spec, const CommandContext& context,
                                               std::size_t elements) {
  if (std::holds_alternative<std::monostate>(spec.handler)) return unknown_command_reply(context.name);
  if (!spec.arity_accepts(elements)) return wrong_arguments_reply(context.name);
  if (spec.has(ServerAdminOnly) && !context.session.is_server_admin) {
    return protocol::error_reply(fmt::format("ERR only server admin can use {}", context.name));
  }
  return std::nullopt;
}

// The reply of a handler that needs no waiting; nothing for an asynchronous one.
std::optional<RespValue> run_without_waiting(const CommandSpec& spec, CommandContext& context, std::size_t elements) {
  if (auto refusal = refuse_before_handler(spec, context, elements)) return refusal;
  if (auto* sync = std::get_if<SyncHandler>(&spec.handler)) return (*sync)(context);
  return std::nullopt;
}

asio::awaitable<RespValue> run_handler(const CommandSpec& spec, CommandContext& context, std::size_t elements) {
  if (auto reply = run_without_waiting(spec, context, elements)) co_return std::move(*reply);
  co_return co_await (*std::get<AsyncHandler>(spec.handler))(context);
}

// A vector command blocks while it works: it runs on the vector pool, and
// holds no database guard, so COMPACT never waits for an index build. The
// handle in `context` keeps the database open meanwhile. A write of an index
// waits for that index's earlier writes in its queue, not on a pool thread.
asio::awaitable<RespValue> run_vector_command(const CommandSpec& spec, CommandContext& context, std::size_t elements) {
  if (auto refusal = refuse_before_handler(spec, context, elements)) co_return std::move(*refusal);
  auto* sync = std::get_if<SyncHandler>(&spec.handler);
  if (!sync) co_return co_await (*std::get<AsyncHandler>(spec.handler))(context);
  std::shared_ptr<VectorWriteQueue> queue;
  if (spec.has(IndexWrite) && !context.args.empty()) queue = context.vectors->write_queue(context.args[0]);
  if (queue) co_return co_await run_on_vector_pool([&] { return (*sync)(context); }, *queue);
  co_return co_await run_on_vector_pool([&] { return (*sync)(context); });
}

// Runs the handler with the resolved database's guard held: for writing
// when the row asks for it, else shared with the other commands.
asio::awaitable<RespValue> run_on_database(const CommandSpec& spec, CommandContext& context, std::size_t elements) {
  if (spec.stage == CommandStage::Vector) co_return co_await run_vector_command(spec, context, elements);
  if (spec.has(ExclusiveGuard)) {
    auto guard = co_await context.database->write();
    context.store = guard.get();
    co_return co_await run_handler(spec, context, elements);
  }
  // Uncontended, the guard is taken without a coroutine of its own.
  auto guard = context.database->try_read();
  if (!guard) guard.emplace(co_await context.database->read());
  context.store = guard->get();
  if (!context.turn) co_return co_await run_handler(spec, context, elements);
  DataStore in_turn = context.store->in_turn(*context.turn);
  context.store = &in_turn;
  co_return co_await run_handler(spec, context, elements);
}

// Resolves the session's database into `context` (opening it from its
// record in DB0 when it is not open), with the data directory where the
// command reads it and, for a vector command, the database's vector store;
// a refusal is the reply.
asio::awaitable<std::optional<RespValue>> resolve_database(RegistryLock& registry, CommandContext& context,
                                                           std::uint64_t db, const CommandSpec* spec) {
  const bool vector_command = spec && spec->stage == CommandStage::Vector;
  auto resolved = co_await server::resolve_database(registry, db);
  if (!resolved) {
    const ResolveFailure& failure = resolved.error();
    if (failure.kind == ResolveFailure::Kind::NotLoaded) {
      co_return protocol::error_reply(fmt::format("ERR database {} not loaded", db));
    }
    if (db == 0) co_return protocol::error_reply("ERR " + failure.text);
    co_return protocol::error_reply("ERR failed to load database: " + failure.text);
  }
  context.database = std::move(*resolved);
  context.db = db;
  if (vector_command) {
    auto guard = co_await registry.write();
    context.data_dir = guard->data_dir;
    context.vectors = get_vector_store(*guard, db);
  } else if (spec && spec->has(UsesDataDir)) {
    auto guard = co_await registry.read();
    context.data_dir = guard->data_dir;
  }
  co_return std::nullopt;
}

std::optional<RespValue> check_rights(const ClientSession& session, const CommandSpec* spec, std::string_view name) {
  if (!can_access_db(session, session.current_db)) {
    return protocol::error_reply(fmt::format("ERR no permission to access database {}", session.current_db));
  }
  if (!can_execute(session, spec)) return protocol::error_reply(fmt::format("ERR no permission to execute '{}'", name));
  return std::nullopt;
}

asio::awaitable<bool> open_for_reading(const ServerState& state, const ClientSession& session,
                                       const CommandSpec* spec) {
  if (!spec || !spec->has(ReadOnly)) co_return false;
  co_return co_await read_public_flag(state, session.current_db);
}

}  // namespace

bool is_read_only_command(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  return spec && spec->has(ReadOnly);
}

asio::awaitable<bool> is_database_public(const ServerState& state, std::uint64_t db) {
  co_return co_await read_public_flag(state, db);
}

PreparedRequest prepare_request(RespValue request) { return parse_request(request); }

bool is_one_write(const PreparedRequest& request) {
  const auto* parsed = std::get_if<ParsedCommand>(&request);
  return parsed && parsed->spec && parsed->spec->stage == CommandStage::Database &&
         parsed->spec->is_one_write(parsed->elements);
}

// Not a coroutine itself: one frame fewer per request.
asio::awaitable<RespValue> execute_command(const ServerState& state, ClientSession& session, RespValue request) {
  return execute_prepared(state, session, parse_request(request));
}

asio::awaitable<RespValue> execute_prepared(const ServerState& state, ClientSession& session, PreparedRequest request,
                                            backend::WriteTurn* turn) {
  if (auto* refusal = std::get_if<RespValue>(&request)) co_return std::move(*refusal);
  auto& req = std::get<ParsedCommand>(request);
  const std::size_t elements = req.elements;
  CommandContext context{.state = state, .session = session, .name = req.name, .args = std::move(req.args),
                         .raw_batch = std::move(req.raw_batch), .turn = turn};
  const CommandSpec* spec = req.spec;

  // Sync pre-login handlers (PING) answer here, without a nested coroutine frame.
  if (spec && spec->stage == CommandStage::PreLogin) {
    if (auto reply = run_without_waiting(*spec, context, elements)) co_return std::move(*reply);
    co_return co_await run_handler(*spec, context, elements);
  }

  // Held until the reply is made: the stop waits for it.
  auto pass = state.stop_gate->enter();
  if (!pass) co_return protocol::error_reply(kShuttingDownReply);

  // Rights derived before a change of who may do what are derived again
  // first: no command runs on rights that DB0 may no longer give.
  if (!rights_are_current(state, session)) {
    auto renewed = co_await renew_rights(state, session);
    if (!renewed) co_return protocol::error_reply("ERR could not check rights: " + renewed.error());
  }

  // A read-only command on a public database needs neither login nor
  // rights; the flag is looked up only where that decides.
  bool open = false;
  if (session.is_anonymous()) {
    open = co_await open_for_reading(state, session, spec);
    if (!open) co_return protocol::error_reply(noauth_text);
  }
  if (spec && spec->stage == CommandStage::Admin) co_return co_await run_handler(*spec, context, elements);
  if (!open) {
    if (auto refusal = check_rights(session, spec, context.name)) {
      const bool readable = co_await open_for_reading(state, session, spec);
      if (!readable) co_return std::move(*refusal);
    }
  }

  if (auto refusal = co_await resolve_database(*state.registry, context, session.current_db, spec)) {
    co_return std::move(*refusal);
  }
  if (!spec) co_return unknown_command_reply(context.name);
  auto reply = co_await run_on_database(*spec, context, elements);
  // A data command may have rewritten a database record in DB0.
  if (context.db == 0 && !spec->has(ReadOnly)) state.access->public_flags.forget_all();
  co_return reply;
}

}  // namespace nuvrakv::server
