/*
 * Holds one constant row per command name: how far the executor takes a request, the flags, the
 * element count and the handler, if there is one. Small builders fill in what the rows of a stage
 * share. The rows stay in the order COMMAND reports, so lookup goes through a separate array of
 * row indices sorted by name, built at the first call. The rows live as long as the program and do
 * not change, so pointers to them stay valid.
 */
#include "src/nuvrakv_server/server/command_table.h"

#include <algorithm>
#include <array>

#include "src/nuvrakv_server/server/server_commands.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Marks the row as listed and leaves the arity unchecked. Without a handler, `{}` selects the
// variant's first alternative, `std::monostate`.
constexpr CommandSpec pre_login(std::string_view name, unsigned flags, CommandHandler handler = {}) {
  return {name, CommandStage::PreLogin, flags | Listed, 0, handler};
}
constexpr CommandSpec admin(std::string_view name) { return {name, CommandStage::Admin, Listed, 0, {}}; }
// The one builder that takes an arity, which CONFIG, CLIENT and DEBUG use; flags come first, so
// those rows spell out a 0 before it.
constexpr CommandSpec data(std::string_view name, unsigned flags = 0, int arity = 0, CommandHandler handler = {}) {
  return {name, CommandStage::Database, flags | Listed, arity, handler};
}
// Leaves out `Listed`, so vector commands can be looked up but are not named in COMMAND's reply.
constexpr CommandSpec vector_command(std::string_view name, unsigned flags = 0) {
  return {name, CommandStage::Vector, flags, 0, {}};
}

// Lambdas without captures convert to plain function pointers, which lets the constant table hold
// them.
constexpr SyncHandler quit = [](CommandContext&) { return protocol::ok_reply(); };
constexpr SyncHandler ping = [](CommandContext& c) { return handle_ping(c.args); };
constexpr SyncHandler command = [](CommandContext& c) { return handle_command(c.args); };
constexpr SyncHandler config = [](CommandContext& c) { return handle_config(c.args); };
constexpr SyncHandler client = [](CommandContext& c) { return handle_client(c.args); };
constexpr SyncHandler debug = [](CommandContext& c) { return handle_debug(c.args); };
// A session with Write passes `can_execute` for SHUTDOWN, so the handler is also told whether the
// session is a server administrator.
constexpr SyncHandler shutdown = [](CommandContext& c) {
  return handle_shutdown(c.state.shutdown, c.session.is_server_admin);
};

// Rows without a handler belong to subsystems that add theirs when built.
constexpr auto table = std::to_array<CommandSpec>({
    pre_login("PING", ReadOnly, ping),
    pre_login("AUTH", 0),
    pre_login("QUIT", 0, quit),
    pre_login("SELECT", 0),
    pre_login("COMMAND", ReadOnly, command),
    pre_login("CHALLENGE", 0),
    pre_login("TOKEN", 0),
    admin("ADMIN.ADD"),
    admin("ADMIN.REMOVE"),
    admin("ADMIN.LIST"),
    admin("DATABASE.CREATE"),
    admin("DATABASE.STATUS"),
    admin("DATABASE.PUBLIC"),
    admin("USER.CREATE"),
    admin("USER.CREATESECRET"),
    admin("USER.DELETE"),
    admin("USER.GRANT"),
    admin("USER.REVOKE"),
    pre_login("SAUTH", 0),
    data("GET", ReadOnly),
    data("SET"),
    data("MGET", ReadOnly),
    data("MSET"),
    data("DEL"),
    data("EXISTS", ReadOnly),
    data("EXPIRE"),
    data("TTL", ReadOnly),
    data("KEYS", ReadOnly),
    data("SCAN", ReadOnly),
    data("INCR"),
    data("INCRBY"),
    data("DECR"),
    data("DECRBY"),
    data("APPEND"),
    data("STRLEN", ReadOnly),
    data("GETRANGE", ReadOnly),
    data("SETNX"),
    data("SETEX"),
    data("GETSET"),
    data("TYPE", ReadOnly),
    data("HSET"),
    data("HGET", ReadOnly),
    data("HMSET"),
    data("HMGET", ReadOnly),
    data("HGETALL", ReadOnly),
    data("HDEL"),
    data("HEXISTS", ReadOnly),
    data("HLEN", ReadOnly),
    data("HKEYS", ReadOnly),
    data("HVALS", ReadOnly),
    data("HINCRBY"),
    data("HSETNX"),
    data("HSCAN", ReadOnly),
    data("LPUSH"),
    data("RPUSH"),
    data("LPOP"),
    data("RPOP"),
    data("LRANGE", ReadOnly),
    data("LLEN", ReadOnly),
    data("LINDEX", ReadOnly),
    data("LSET"),
    data("LREM"),
    data("SADD"),
    data("SREM"),
    data("SMEMBERS", ReadOnly),
    data("SISMEMBER", ReadOnly),
    data("SCARD", ReadOnly),
    data("SPOP"),
    data("SUNION", ReadOnly),
    data("SINTER", ReadOnly),
    data("SDIFF", ReadOnly),
    data("SSCAN", ReadOnly),
    data("XADD"),
    data("XLEN", ReadOnly),
    data("XRANGE", ReadOnly),
    data("XREVRANGE", ReadOnly),
    data("XREAD", ReadOnly),
    data("XINFO", ReadOnly),
    data("XTRIM"),
    data("XGROUP"),
    data("XREADGROUP"),
    data("XACK"),
    data("XPENDING", ReadOnly),
    data("COMPACT"),
    data("SHUTDOWN", 0, 0, shutdown),
    data("MEMORY"),
    data("DBSIZE", ReadOnly),
    data("FLUSHDB"),
    data("INFO", ReadOnly),
    data("CONFIG", 0, -2, config),
    data("CLIENT", 0, -2, client),
    data("DEBUG", 0, -2, debug),
    // Read-only, but no command answers to it: it ends as unknown.
    CommandSpec{"PTTL", CommandStage::Database, ReadOnly, 0, {}},
    vector_command("VECTOR.CREATE"),
    vector_command("VCREATE"),
    vector_command("VECTOR.ADD"),
    vector_command("VADD"),
    vector_command("VECTOR.ADDMULTI"),
    vector_command("VADDMULTI"),
    vector_command("VECTOR.ADDBATCH", RawBatch),
    vector_command("VADDBATCH", RawBatch),
    vector_command("VECTOR.DEL"),
    vector_command("VDEL"),
    vector_command("VECTOR.GET", ReadOnly),
    vector_command("VGET", ReadOnly),
    vector_command("VECTOR.EXISTS", ReadOnly),
    vector_command("VEXISTS", ReadOnly),
    vector_command("VECTOR.LEN", ReadOnly),
    vector_command("VLEN", ReadOnly),
    vector_command("VECTOR.INFO", ReadOnly),
    vector_command("VINFO", ReadOnly),
    vector_command("VECTOR.LIST", ReadOnly),
    vector_command("VLIST", ReadOnly),
    vector_command("VECTOR.BUILD"),
    vector_command("VBUILD"),
    vector_command("VECTOR.CLEAR"),
    vector_command("VCLEAR"),
    vector_command("VECTOR.DROP"),
    vector_command("VDROP"),
    vector_command("VECTOR.SEARCH", ReadOnly),
    vector_command("VSEARCH", ReadOnly),
    vector_command("VECTOR.SEARCHBYID", ReadOnly),
    vector_command("VSEARCHBYID", ReadOnly),
});

// Row indices sorted by name, for lookup.
const std::array<std::uint16_t, table.size()>& by_name() {
  // A local static is initialized once even when several threads make the first call together;
  // later calls share the finished array.
  static const auto index = [] {
    std::array<std::uint16_t, table.size()> order{};
    // Starts as 0, 1, 2 and so on, then is sorted by the name each index refers to. An index has
    // 16 bits, so the table must not outgrow 65536 rows.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
    std::ranges::sort(order, {}, [](std::uint16_t i) { return table[i].name; });
    return order;
  }();
  return index;
}

}  // namespace

bool CommandSpec::arity_accepts(std::size_t elements) const {
  if (arity == 0) return true;
  if (arity > 0) return elements == static_cast<std::size_t>(arity);
  // With CONFIG's arity of -2, CONFIG alone counts 1 element and is refused, while CONFIG with a
  // subcommand counts 2 and is accepted.
  return elements >= static_cast<std::size_t>(-arity);
}

std::span<const CommandSpec> command_table() { return table; }

const CommandSpec* find_command(std::string_view name) {
  const auto& index = by_name();
  // Finds the first name not less than the wanted one, which may be a different name: GE lands on
  // GET, and a name past the last row gives `end`, hence both tests. Bytes are compared, so a
  // lower-case name finds nothing.
  auto it = std::ranges::lower_bound(index, name, {}, [](std::uint16_t i) { return table[i].name; });
  if (it == index.end() || table[*it].name != name) return nullptr;
  return &table[*it];
}

}  // namespace nuvrakv::server
