#include "src/nuvrakv_server/server/commands/server.h"

#include <fmt/format.h>

#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/commands/command_table.h"
#include "src/nuvrakv_server/server/commands/replies.h"
#include "src/nuvrakv_server/server/logging.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// The figure clients read from COMMAND COUNT; it predates the longer list.
constexpr std::int64_t command_count_figure = 75;

constexpr std::string_view client_list_line =
    "id=1 addr=127.0.0.1:0 fd=0 name= age=0 idle=0 flags=N db=0 sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 obl=0 "
    "oll=0 omem=0 events=r cmd=client\n";
constexpr std::string_view client_info_text =
    "id=1\naddr=127.0.0.1:0\nname=\nage=0\nidle=0\nflags=N\ndb=0\nsub=0\npsub=0\nmulti=-1\nqbuf=0\nqbuf-free=0\n"
    "obl=0\noll=0\nomem=0\nevents=r\ncmd=client\n";
constexpr std::string_view debug_object_text =
    "Value at:0x0 refcount:1 encoding:raw serializedlength:1 lru:0 lru_seconds_idle:0";

RespValue config_get(std::string_view pattern) {
  const std::string maxclients = std::to_string(max_clients);
  const std::string databases = std::to_string(max_databases);
  if (pattern == "*") return protocol::bulk_array_reply({"maxclients", maxclients, "databases", databases});
  if (pattern == "databases") return protocol::bulk_array_reply({"databases", databases});
  if (pattern == "maxclients") return protocol::bulk_array_reply({"maxclients", maxclients});
  return RespValue::array({});
}

}  // namespace

RespValue handle_ping(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return RespValue::simple("PONG");
  return protocol::bulk_reply(args.front());
}

RespValue handle_quit(CommandContext&) { return protocol::ok_reply(); }

RespValue handle_command(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) {
    std::vector<RespValue> names;
    for (const auto& spec : command_table()) {
      if (spec.has(Listed)) names.push_back(protocol::bulk_reply(spec.name));
    }
    return RespValue::array(std::move(names));
  }
  if (protocol::to_upper_full(args.front()) == "COUNT") return RespValue::integer(command_count_figure);
  return RespValue::array({});
}

RespValue handle_config(CommandContext& context) {
  const auto& args = context.args;
  if (args.empty()) return wrong_arguments_reply("CONFIG");
  const std::string sub = protocol::to_upper_full(args.front());
  if (sub == "GET") {
    if (args.size() < 2) return wrong_arguments_reply("CONFIG GET");
    return config_get(args[1]);
  }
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
  if (sub == "SLEEP") return protocol::ok_reply();
  if (sub == "OBJECT") return protocol::bulk_reply(debug_object_text);
  return unknown_subcommand_reply("DEBUG", args.front());
}

RespValue handle_shutdown(CommandContext& context) {
  if (!context.session.is_server_admin) return protocol::error_reply("ERR only server admin can use SHUTDOWN");
  logging::info(logging::kServerTarget, "Shutdown command received");
  broadcast_shutdown(context.state.shutdown);
  return protocol::ok_reply();
}

}  // namespace nuvrakv::server
