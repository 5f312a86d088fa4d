/*
 * Holds the command table and answers questions about its rows. Small constexpr builders fill in
 * what the rows of one stage share, so that a row states little more than its name, flags and
 * handler. The first lookup builds a sorted index of names and aliases that points back into the
 * table, and later lookups search that index. Nothing changes after that, so the row pointers
 * handed out stay valid while the program runs.
 */
#include "src/nuvrakv_server/server/commands/command_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/server/access/logins.h"
#include "src/nuvrakv_server/server/commands/admin.h"
#include "src/nuvrakv_server/server/commands/hashes.h"
#include "src/nuvrakv_server/server/commands/keys.h"
#include "src/nuvrakv_server/server/commands/lists.h"
#include "src/nuvrakv_server/server/commands/server.h"
#include "src/nuvrakv_server/server/commands/sets.h"
#include "src/nuvrakv_server/server/commands/streams.h"
#include "src/nuvrakv_server/server/commands/strings.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"

namespace nuvrakv::server {
namespace {

// Adds `Listed` itself, so rows pass the other flags alone. The arity of 0 leaves the element
// count to the handler: AUTH sent alone gets past `arity_accepts`, and its handler has to refuse
// it.
constexpr CommandSpec pre_login(std::string_view name, unsigned flags, CommandHandler handler = {}) {
  return {name, CommandStage::PreLogin, flags | Listed, 0, handler};
}
// A pre-login command that COMMAND does not name.
constexpr CommandSpec unlisted_pre_login(std::string_view name, CommandHandler handler) {
  // Flags of 0 leave out `Listed`; `find_command` still finds the row, since the index takes in
  // every row whatever its flags.
  return {name, CommandStage::PreLogin, 0, 0, handler};
}
constexpr CommandSpec admin(std::string_view name, unsigned flags = 0, CommandHandler handler = {}) {
  return {name, CommandStage::Admin, flags | Listed, 0, handler};
}
// The only builder that takes an arity. The name counts too, so GET with -2 needs a key, and
// GETRANGE with -4 a key and two more arguments. Rows that pass 0, such as XREAD, get no count
// check from the table and leave it to their handler.
constexpr CommandSpec data(std::string_view name, unsigned flags = 0, int arity = 0, CommandHandler handler = {}) {
  return {name, CommandStage::Database, flags | Listed, arity, handler};
}
// Names the rights checks know but no command answers to: they pass the
// checks and end as unknown commands.
constexpr CommandSpec unanswered(std::string_view name, unsigned flags) {
  // The empty braces make the handler variant hold its first alternative, `std::monostate`. With
  // an arity of 0 the element count cannot stop such a request, so PTTL sent without a key still
  // ends as an unknown command, not as a wrong number of arguments.
  return {name, CommandStage::Database, flags, 0, {}};
}
constexpr CommandSpec vector_command(std::string_view name, std::string_view alias, unsigned flags = 0,
                                     CommandHandler handler = {}) {
  // `Listed` is not added, so COMMAND names neither the row nor its alias. The arity of 0 leaves
  // the element count to the handlers.
  return {name, CommandStage::Vector, flags, 0, handler, alias};
}

// Rows without a handler belong to subsystems that add theirs when built.
constexpr auto table = std::to_array<CommandSpec>({
    pre_login("PING", ReadOnly | ReadRight, handle_ping),
    pre_login("AUTH", ReadRight, handle_auth),
    pre_login("QUIT", ReadRight, handle_quit),
    pre_login("SELECT", ReadRight, handle_select),
    pre_login("COMMAND", ReadOnly | ReadRight, handle_command),
    pre_login("CHALLENGE", 0, handle_challenge),
    pre_login("TOKEN", 0, handle_token),
    admin("ADMIN.ADD", ServerAdminOnly | BeyondWriteRight, handle_admin_add),
    admin("ADMIN.REMOVE", ServerAdminOnly | BeyondWriteRight, handle_admin_remove),
    admin("ADMIN.LIST", ServerAdminOnly | BeyondWriteRight, handle_admin_list),
    admin("DATABASE.CREATE", ServerAdminOnly | BeyondWriteRight, handle_database_create),
    admin("DATABASE.STATUS", ServerAdminOnly, handle_database_status),
    admin("DATABASE.PUBLIC", ServerAdminOnly, handle_database_public),
    admin("USER.CREATE", ServerAdminOnly | BeyondWriteRight, handle_user_create),
    admin("USER.CREATESECRET", ServerAdminOnly, handle_user_createsecret),
    admin("USER.DELETE", ServerAdminOnly | BeyondWriteRight, handle_user_delete),
    admin("USER.GRANT", DatabaseAdminRight, handle_user_grant),
    admin("USER.REVOKE", DatabaseAdminRight, handle_user_revoke),
    pre_login("SAUTH", 0, handle_sauth),
    data("GET", ReadOnly | ReadRight, -2, handle_get),
    data("SET", OneWrite, -3, handle_set),
    data("MGET", ReadOnly | ReadRight, -2, handle_mget),
    data("MSET", OneWrite, -3, handle_mset),
    data("DEL", OneWrite, -2, handle_del),
    data("EXISTS", ReadOnly | ReadRight, -2, handle_exists),
    data("EXPIRE", 0, -3, handle_expire),
    data("TTL", ReadOnly | ReadRight, -2, handle_ttl),
    data("KEYS", ReadOnly | ReadRight, 0, handle_keys),
    data("SCAN", ReadOnly | ReadRight, -2, handle_scan),
    data("INCR", OneWrite, -2, handle_incr),
    data("INCRBY", OneWrite, -3, handle_incrby),
    data("DECR", OneWrite, -2, handle_decr),
    data("DECRBY", OneWrite, -3, handle_decrby),
    data("APPEND", OneWrite, -3, handle_append),
    data("STRLEN", ReadOnly | ReadRight, -2, handle_strlen),
    data("GETRANGE", ReadOnly | ReadRight, -4, handle_getrange),
    data("SETNX", OneWrite, -3, handle_setnx),
    data("SETEX", OneWrite, -4, handle_setex),
    data("GETSET", OneWrite, -3, handle_getset),
    data("TYPE", ReadOnly | ReadRight, -2, handle_type),
    data("HSET", OneWritePerPair, -4, handle_hset),
    data("HGET", ReadOnly | ReadRight, -3, handle_hget),
    data("HMSET", OneWrite, -4, handle_hmset),
    data("HMGET", ReadOnly | ReadRight, -3, handle_hmget),
    data("HGETALL", ReadOnly | ReadRight, -2, handle_hgetall),
    data("HDEL", OneWrite, -3, handle_hdel),
    data("HEXISTS", ReadOnly | ReadRight, -3, handle_hexists),
    data("HLEN", ReadOnly | ReadRight, -2, handle_hlen),
    data("HKEYS", ReadOnly | ReadRight, -2, handle_hkeys),
    data("HVALS", ReadOnly | ReadRight, -2, handle_hvals),
    data("HINCRBY", OneWrite, -4, handle_hincrby),
    data("HSETNX", OneWrite, -4, handle_hsetnx),
    data("HSCAN", ReadOnly | ReadRight, -3, handle_hscan),
    data("LPUSH", OneWrite, -3, handle_lpush),
    data("RPUSH", OneWrite, -3, handle_rpush),
    data("LPOP", OneWrite, -2, handle_lpop),
    data("RPOP", OneWrite, -2, handle_rpop),
    data("LRANGE", ReadOnly | ReadRight, -4, handle_lrange),
    data("LLEN", ReadOnly | ReadRight, -2, handle_llen),
    data("LINDEX", ReadOnly | ReadRight, -3, handle_lindex),
    data("LSET", OneWrite, -4, handle_lset),
    data("LREM", OneWrite, -4, handle_lrem),
    data("SADD", OneWrite, -3, handle_sadd),
    data("SREM", OneWrite, -3, handle_srem),
    data("SMEMBERS", ReadOnly | ReadRight, -2, handle_smembers),
    data("SISMEMBER", ReadOnly | ReadRight, -3, handle_sismember),
    data("SCARD", ReadOnly | ReadRight, -2, handle_scard),
    data("SPOP", OneWrite, -2, handle_spop),
    data("SUNION", ReadOnly | ReadRight, -2, handle_sunion),
    data("SINTER", ReadOnly | ReadRight, -2, handle_sinter),
    data("SDIFF", ReadOnly | ReadRight, -2, handle_sdiff),
    data("SSCAN", ReadOnly | ReadRight, -3, handle_sscan),
    data("XADD", OneWrite, -5, handle_xadd),
    data("XLEN", ReadOnly | ReadRight, -2, handle_xlen),
    data("XRANGE", ReadOnly | ReadRight, -4, handle_xrange),
    data("XREVRANGE", ReadOnly | ReadRight, -4, handle_xrevrange),
    data("XREAD", ReadOnly | ReadRight, 0, handle_xread),
    data("XINFO", ReadOnly | ReadRight, -2, handle_xinfo),
    data("XTRIM", OneWrite, -4, handle_xtrim),
    data("XGROUP", 0, -3, handle_xgroup),
    data("XREADGROUP", 0, 0, handle_xreadgroup),
    data("XACK", 0, -4, handle_xack),
    data("XPENDING", ReadOnly | ReadRight, -3, handle_xpending),
    data("COMPACT", ExclusiveGuard, 0, handle_compact),
    data("SHUTDOWN", ServerAdminOnly, 0, handle_shutdown),
    data("MEMORY", UsesDataDir, -2, handle_memory),
    data("DBSIZE", ReadOnly | ReadRight, 0, handle_dbsize),
    data("FLUSHDB", 0, 0, handle_flushdb),
    data("INFO", ReadOnly | ReadRight | UsesDataDir, 0, handle_info),
    data("CONFIG", 0, -2, handle_config),
    data("CLIENT", 0, -2, handle_client),
    data("DEBUG", 0, -2, handle_debug),
    // Clients send HELLO first; its refusal tells them to stay on RESP2 and
    // log in with AUTH.
    unlisted_pre_login("HELLO", handle_hello),
    unanswered("PTTL", ReadOnly | ReadRight),
    unanswered("LPOS", ReadRight),
    unanswered("ECHO", ReadRight),
    unanswered("GETEX", ReadRight),
    unanswered("GETBIT", ReadRight),
    unanswered("SRANDMEMBER", ReadRight),
    // No vector command has the Read right, although some only read.
    vector_command("VECTOR.CREATE", "VCREATE", 0, handle_vector_create),
    vector_command("VECTOR.ADD", "VADD", IndexWrite, handle_vector_add),
    vector_command("VECTOR.ADDMULTI", "VADDMULTI", IndexWrite, handle_vector_addmulti),
    vector_command("VECTOR.ADDBATCH", "VADDBATCH", RawBatch | IndexWrite, handle_vector_addbatch),
    vector_command("VECTOR.DEL", "VDEL", IndexWrite, handle_vector_del),
    vector_command("VECTOR.GET", "VGET", ReadOnly, handle_vector_get),
    vector_command("VECTOR.EXISTS", "VEXISTS", ReadOnly, handle_vector_exists),
    vector_command("VECTOR.LEN", "VLEN", ReadOnly, handle_vector_len),
    vector_command("VECTOR.INFO", "VINFO", ReadOnly, handle_vector_info),
    vector_command("VECTOR.LIST", "VLIST", ReadOnly, handle_vector_list),
    vector_command("VECTOR.BUILD", "VBUILD", IndexWrite, handle_vector_build),
    vector_command("VECTOR.CLEAR", "VCLEAR", IndexWrite, handle_vector_clear),
    vector_command("VECTOR.DROP", "VDROP", 0, handle_vector_drop),
    vector_command("VECTOR.SEARCH", "VSEARCH", ReadOnly, handle_vector_search),
    vector_command("VECTOR.SEARCHBYID", "VSEARCHBYID", ReadOnly, handle_vector_searchbyid),
});

using NameIndex = std::vector<std::pair<std::string_view, const CommandSpec*>>;

// Every name and alias with its row, sorted by name, for lookup.
const NameIndex& by_name() {
  // A static local is initialized once, on the first call, even when several threads make that
  // call together; later calls just read it. The stored pointers and name views stay good because
  // `table` lives as long as the program.
  static const NameIndex index = [] {
    NameIndex names;
    for (const auto& spec : table) {
      names.emplace_back(spec.name, &spec);
      // An alias gets an entry of its own pointing at the same row, so VADD and VECTOR.ADD both
      // lead to the row named VECTOR.ADD. Rows without an alias must be skipped, or looking up an
      // empty name would find a row.
      if (!spec.alias.empty()) names.emplace_back(spec.alias, &spec);
    }
    // The order must be the one `find_command` searches by, plain comparison of the first member,
    // since a binary search over another order would miss names.
    std::ranges::sort(names, {}, &NameIndex::value_type::first);
    return names;
  }();
  return index;
}

}  // namespace

bool CommandSpec::arity_accepts(std::size_t elements) const {
  if (arity == 0) return true;
  if (arity > 0) return elements == static_cast<std::size_t>(arity);
  // The minus is applied before the cast, so -3 becomes 3: SET with 2 elements is refused, with 3
  // or 5 it passes. An upper limit, if a command has one, is for its handler to check.
  return elements >= static_cast<std::size_t>(-arity);
}

bool CommandSpec::is_one_write(std::size_t elements) const {
  // The count includes the name, so 4 elements are HSET, key, field and value; with 6 there are
  // two pairs and the answer is false. A row with `OneWrite` qualifies at whatever length, so MSET
  // with many pairs still counts as one write.
  return has(OneWrite) || (has(OneWritePerPair) && elements == 4);
}

std::span<const CommandSpec> command_table() { return table; }

// Case is not folded here: "get" finds nothing, so callers must upper-case the name first.
const CommandSpec* find_command(std::string_view name) {
  const auto& index = by_name();
  // Finds the first entry not less than `name`, which may be a different name: "GETR" lands on
  // GETRANGE. Hence the comparison afterwards, and before it the check against the end, for a name
  // that sorts past the last one.
  auto it = std::ranges::lower_bound(index, name, {}, &NameIndex::value_type::first);
  if (it == index.end() || it->first != name) return nullptr;
  return it->second;
}

}  // namespace nuvrakv::server
