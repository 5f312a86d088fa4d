/*
 * Answers the connection, information and maintenance commands. Many replies are fixed text that
 * satisfies client libraries, while a few figures, such as resident memory, open databases and key
 * counts, are read when asked for. Handlers that wait for the registry, a permission check or the
 * store are coroutines; the others return at once. They share the client session: SELECT sets its
 * current database, which INFO and FLUSHDB read later, and QUIT marks it as closing.
 */
#include "src/nuvrakv_server/server/commands/server.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/server/commands/command_table.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/server/process_memory.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// The figure clients read from COMMAND COUNT; it predates the longer list.
constexpr std::int64_t command_count_figure = 75;

// Both client texts are constants and describe no real connection. LIST puts all fields on one
// line, INFO one field on each.
constexpr std::string_view client_list_line =
    "id=1 addr=127.0.0.1:0 fd=0 name= age=0 idle=0 flags=N db=0 sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 obl=0 "
    "oll=0 omem=0 events=r cmd=client\n";
constexpr std::string_view client_info_text =
    "id=1\naddr=127.0.0.1:0\nname=\nage=0\nidle=0\nflags=N\ndb=0\nsub=0\npsub=0\nmulti=-1\nqbuf=0\nqbuf-free=0\n"
    "obl=0\noll=0\nomem=0\nevents=r\ncmd=client\n";
constexpr std::string_view debug_object_text =
    "Value at:0x0 refcount:1 encoding:raw serializedlength:1 lru:0 lru_seconds_idle:0";

// Only "*" and the two exact lower-case names are recognised; another pattern, such as max*, gives
// an empty array. The reply is flat, with each name followed by its value.
RespValue config_get(std::string_view pattern) {
  const std::string maxclients = std::to_string(max_clients);
  // The same constant limits SELECT, so clients see the bound that is really applied.
  const std::string databases = std::to_string(max_databases);
  if (pattern == "*") return protocol::bulk_array_reply({"maxclients", maxclients, "databases", databases});
  if (pattern == "databases") return protocol::bulk_array_reply({"databases", databases});
  if (pattern == "maxclients") return protocol::bulk_array_reply({"maxclients", maxclients});
  return RespValue::array({});
}

// INFO's sections in their order; every line ends with CR LF and every
// section but Keyspace with an empty line.
constexpr std::array<std::string_view, 8> info_sections = {"SERVER", "CLIENTS", "MEMORY", "STATS",
                                                           "REPLICATION", "CPU", "CLUSTER", "KEYSPACE"};

asio::awaitable<std::size_t> open_database_count(RegistryLock& registry) {
  // The read guard lives until the coroutine returns, so the map cannot change while its size is
  // taken. The number may be out of date as soon as the caller has it.
  auto guard = co_await registry.read();
  co_return guard->databases.size();
}

// Expects one of the upper-case names in info_sections. Whatever matches no branch falls through
// to the Keyspace text, so a name added to that array needs its own branch here.
asio::awaitable<std::string> info_section(std::string_view section, CommandContext& context) {
  // Ends each item with CR LF and adds one more as the separating empty line: "# CPU" and one item
  // give "# CPU\r\nitem\r\n\r\n".
  auto lines = [](std::initializer_list<std::string> items) {
    std::string text;
    for (const auto& item : items) text += item + "\r\n";
    return text + "\r\n";
  };
  if (section == "SERVER") {
    const std::size_t open = co_await open_database_count(*context.state.registry);
    co_return lines({"# Server", "redis_version:7.0.0", "nuvrakv_version:0.2.0", "redis_mode:standalone", "os:linux",
                     "arch_bits:64", fmt::format("process_id:{}", ::getpid()),
                     "data_dir:" + protocol::utf8_lossy(context.data_dir.native()), "tcp_port:6379",
                     "uptime_in_seconds:1", "uptime_in_days:0", "hz:10", "configured_hz:10", "lru_clock:0",
                     fmt::format("open_databases:{}", open)});
  }
  if (section == "CLIENTS") {
    co_return lines({"# Clients", "connected_clients:1", "blocked_clients:0", "tracking_clients:0",
                     "clients_in_timeout_table:0"});
  }
  if (section == "MEMORY") {
    // One reading serves the used, resident and peak figures, so they agree within a reply; the
    // peak is the current value, not a recorded maximum.
    const std::uint64_t rss = resident_memory_bytes();
    const std::string human = format_bytes_human(rss);
    co_return lines({"# Memory", fmt::format("used_memory:{}", rss), "used_memory_human:" + human,
                     fmt::format("used_memory_rss:{}", rss), "used_memory_rss_human:" + human,
                     fmt::format("used_memory_peak:{}", rss), "used_memory_peak_human:" + human, "maxmemory:0",
                     "maxmemory_human:0B", "maxmemory_policy:noeviction"});
  }
  if (section == "STATS") {
    co_return lines({"# Stats", "total_connections_received:1", "total_commands_processed:1",
                     "instantaneous_ops_per_sec:0", "total_net_input_bytes:0", "total_net_output_bytes:0",
                     "rejected_connections:0", "expired_keys:0", "evicted_keys:0", "keyspace_hits:0",
                     "keyspace_misses:0"});
  }
  if (section == "REPLICATION") co_return lines({"# Replication", "role:master", "connected_slaves:0"});
  if (section == "CPU") co_return lines({"# CPU", "used_cpu_sys:0.0", "used_cpu_user:0.0"});
  if (section == "CLUSTER") co_return lines({"# Cluster", "cluster_enabled:0"});
  std::string keyspace = "# Keyspace\r\n";
  // If the count fails, the section keeps its heading and lacks the db line; INFO as a whole still
  // succeeds.
  if (auto keys = co_await context.store->dbsize()) {
    keyspace += fmt::format("db{}:keys={},expires=0,avg_ttl=0\r\n", context.session.current_db, *keys);
  }
  co_return keyspace;
}

// Who may select `db`: a server administrator any; anyone else a database
// other than 0 it holds a right on, or a public one.
asio::awaitable<bool> may_select(CommandContext& context, std::uint64_t db) {
  const ClientSession& session = context.session;
  // The checks that need only the session come first, and the public flag is awaited only if they
  // decide nothing. Database 0 is ruled out before the permissions are read, so an entry for it
  // would not open it. A right of any level is enough here, whereas FLUSHDB asks for Admin.
  if (session.is_server_admin) co_return true;
  if (db == 0) co_return false;
  if (session.permissions.contains(db)) co_return true;
  co_return co_await is_database_public(context.state, db);
}

}  // namespace

RespValue handle_ping(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return RespValue::simple("PONG");
  // Only the first argument is echoed, as a bulk string, while the bare PONG is a simple one.
  return protocol::bulk_reply(args.front());
}

RespValue handle_quit(CommandContext& context) {
  // Only sets the flag; the OK is still returned as the reply to this command.
  context.session.closing = true;
  return protocol::ok_reply();
}

// Refuses whatever version is asked for. NOPROTO is the error code Redis uses for this, and
// clients can go on with RESP2.
RespValue handle_hello(CommandContext&) { return protocol::error_reply("NOPROTO unsupported protocol version"); }

RespValue handle_command(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) {
    std::vector<RespValue> names;
    for (const auto& spec : command_table()) {
      // Entries of the table without the Listed flag are left out, so the list can be shorter than
      // the table.
      if (spec.has(Listed)) names.push_back(protocol::bulk_reply(spec.name));
    }
    return RespValue::array(std::move(names));
  }
  if (protocol::to_upper_full(args.front()) == "COUNT") return RespValue::integer(command_count_figure);
  // Other subcommands get an empty array and not an error, so clients that ask for command details
  // at startup can carry on.
  return RespValue::array({});
}

RespValue handle_config(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return wrong_arguments_reply("CONFIG");
  // The upper-case copy is only for comparing; the error reply for an unknown subcommand gets the
  // word as the client wrote it.
  const std::string sub = protocol::to_upper_full(args.front());
  if (sub == "GET") {
    if (args.size() < 2) return wrong_arguments_reply("CONFIG GET");
    return config_get(args[1]);
  }
  // Accepted without any effect: after a CONFIG SET, CONFIG GET still reports the built-in limits.
  if (sub == "SET" || sub == "REWRITE" || sub == "RESETSTAT") return protocol::ok_reply();
  return unknown_subcommand_reply("CONFIG", args.front());
}

RespValue handle_client(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return wrong_arguments_reply("CLIENT");
  const std::string sub = protocol::to_upper_full(args.front());
  if (sub == "ID") return RespValue::integer(1);
  if (sub == "LIST") return protocol::bulk_reply(client_list_line);
  if (sub == "INFO") return protocol::bulk_reply(client_info_text);
  // These change nothing in the session, which is why GETNAME answers null even after SETNAME.
  if (sub == "KILL" || sub == "PAUSE" || sub == "REPLY" || sub == "SETNAME" || sub == "UNPAUSE") {
    return protocol::ok_reply();
  }
  if (sub == "GETNAME") return RespValue::null_bulk();
  if (sub == "TRACKINGINFO") return RespValue::array({});
  return unknown_subcommand_reply("CLIENT", args.front());
}

RespValue handle_debug(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return wrong_arguments_reply("DEBUG");
  const std::string sub = protocol::to_upper_full(args.front());
  // Replies at once without waiting, whatever duration is given.
  if (sub == "SLEEP") return protocol::ok_reply();
  if (sub == "OBJECT") return protocol::bulk_reply(debug_object_text);
  return unknown_subcommand_reply("DEBUG", args.front());
}

RespValue handle_shutdown(CommandContext& context) {
  logging::info(logging::kServerTarget, "Shutdown command received");
  broadcast_shutdown(context.state.shutdown);
  return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_select(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("SELECT");
  const auto db = parse_database_number(context.args.front());
  if (!db) co_return protocol::error_reply("ERR invalid DB index");
  // Databases are numbered from 0, so max_databases itself is already out of range.
  if (*db >= max_databases) co_return protocol::error_reply("ERR DB index is out of range");
  // The pass is a local, so it is held across the awaits below until the handler returns. Without
  // one the server is stopping, and no database should be opened any more.
  auto pass = context.state.stop_gate->enter();
  if (!pass) co_return protocol::error_reply(kShuttingDownReply);
  // Comes before the database is resolved, so a client without the right cannot cause it to be
  // opened.
  if (!co_await may_select(context, *db)) {
    co_return protocol::error_reply(fmt::format("ERR no permission to access database {}", *db));
  }
  // A database without a record is selected all the same; its commands
  // then answer that it is not loaded.
  auto opened = co_await resolve_database(*context.state.registry, *db);
  // Only a failed opening stops the command; other kinds of failure fall through to the selection.
  if (!opened && opened.error().kind == ResolveFailure::Kind::OpenFailed) {
    co_return protocol::error_reply("ERR failed to load database: " + opened.error().text);
  }
  // Set last, so that after any refusal above the session stays on its earlier database.
  context.session.current_db = *db;
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_info(CommandContext& context) {
  std::string text;
  // Without an argument all sections are joined in array order. With one, only that word counts,
  // and an unknown section gives an empty bulk string, not an error.
  if (context.args.empty()) {
    for (std::string_view section : info_sections) text += co_await info_section(section, context);
  } else if (const std::string word = option_word(context.args.front());
             std::ranges::find(info_sections, word) != info_sections.end()) {
    // The section is passed as a view of word, which stays alive because the call is awaited
    // within this branch.
    text = co_await info_section(word, context);
  }
  co_return protocol::bulk_reply(text);
}

asio::awaitable<RespValue> handle_memory(CommandContext& context) {
  // Reads the first argument unconditionally, so the command must arrive here with at least one.
  const std::string sub = option_word(context.args.front());
  // USAGE reports the size of the files in the whole data directory, not of a single key.
  if (sub == "USAGE") co_return RespValue::integer(static_cast<std::int64_t>(directory_file_bytes(context.data_dir)));
  if (sub != "STATS") co_return protocol::error_reply("ERR unknown MEMORY subcommand");
  std::vector<RespValue> items;
  for (auto& [name, value] : memory_status_figures()) {
    items.push_back(protocol::bulk_reply(name));
    items.push_back(protocol::bulk_reply(value));
  }
  // Where no process figures are available, a substitute pair keeps the reply an even list of
  // names and values. The open_databases pair follows in either case.
  if (items.empty()) {
    items.push_back(protocol::bulk_reply("info"));
    items.push_back(protocol::bulk_reply("memory stats limited"));
  }
  items.push_back(protocol::bulk_reply("open_databases"));
  items.push_back(RespValue::integer(static_cast<std::int64_t>(co_await open_database_count(*context.state.registry))));
  co_return RespValue::array(std::move(items));
}

asio::awaitable<RespValue> handle_dbsize(CommandContext& context) {
  auto keys = co_await context.store->dbsize();
  if (!keys) co_return protocol::error_reply("ERR " + keys.error().text());
  co_return RespValue::integer(static_cast<std::int64_t>(*keys));
}

asio::awaitable<RespValue> handle_compact(CommandContext& context) {
  auto compacted = co_await context.store->compact();
  if (!compacted) co_return protocol::error_reply("ERR compact failed: " + compacted.error().text());
  const auto [before, after] = *compacted;
  // The saving is kept from going below zero: growing from 100 to 120 bytes reports "saved 0".
  co_return protocol::bulk_reply(
      fmt::format("OK compacted {} -> {} bytes (saved {})", before, after, before > after ? before - after : 0));
}

asio::awaitable<RespValue> handle_flushdb(CommandContext& context) {
  const ClientSession& session = context.session;
  auto right = session.permissions.find(session.current_db);
  // The end check must come first, as a session without an entry for the database has nothing to
  // look at. A right below Admin does not suffice.
  const bool admin = right != session.permissions.end() && right->second == Permission::Admin;
  if (!session.is_server_admin && !admin) co_return protocol::error_reply("ERR no permission to flush database");
  // Applies to server administrators too. Since the permission check runs first, a client without
  // the right gets that error even on database 0.
  if (context.db == 0) co_return protocol::error_reply("ERR FLUSHDB is not allowed on the admin database");
  auto flushed = co_await context.store->flush_all();
  if (!flushed) co_return protocol::error_reply("ERR " + flushed.error().text());
  co_return protocol::ok_reply();
}

}  // namespace nuvrakv::server
