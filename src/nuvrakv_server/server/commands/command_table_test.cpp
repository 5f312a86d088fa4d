/*
 * Checks the command table in two ways: that lookup leads each name and alias to its row, and that
 * each row answers its bare name as expected from seven kinds of session. The fixture prepares
 * databases, users and logins by sending requests through the executor. The case list encodes the
 * expected replies as one letter per session kind, `expected` turns a letter into a reply, and the
 * last test runs the cases over copies of the prepared sessions. A new row in the table needs a
 * new case here, or that test fails.
 */
#include "src/nuvrakv_server/server/commands/command_table.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/nuvrakv_server/server/access/initialize_db0.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/testing/command_steps.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

TEST(CommandTable, EveryNameAndAliasFindsItsRow) {
  std::set<std::string_view> seen;
  for (const auto& spec : command_table()) {
    // Names and aliases go into one set, so an alias that repeats another row's name fails as
    // well. `find_command` returns a single row per name, so one of two rows sharing a name could
    // not be reached through it.
    EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    if (spec.alias.empty()) continue;
    EXPECT_TRUE(seen.insert(spec.alias).second) << spec.alias;
    EXPECT_EQ(find_command(spec.alias), &spec);
  }
  EXPECT_EQ(find_command("get"), nullptr);
  EXPECT_EQ(find_command("VADD")->name, "VECTOR.ADD");
  EXPECT_TRUE(find_command("VADDBATCH")->has(RawBatch));
  for (const char* name : {"GET", "PTTL", "PING", "VLIST", "VECTOR.LIST"}) EXPECT_TRUE(is_read_only_command(name));
  // QUIT and ECHO carry `ReadRight` without `ReadOnly`, which shows that the two flags are
  // separate facts; "get" and "NOSUCH" have no row.
  for (const char* name : {"SET", "QUIT", "ECHO", "get", "NOSUCH"}) EXPECT_FALSE(is_read_only_command(name));
}

// The sessions a command may come from, each logged in by SAUTH as a client
// would: not logged in on database 0, where it connects, or on database 2,
// which is public; a user without rights, left on database 0; users with a
// Read, Write or Admin right on database 1, where their login puts them; a
// server administrator who selected database 1.
enum Kind { Anonymous, AnonymousOnPublic, NoRights, Reader, Writer, DatabaseAdmin, ServerAdmin, kinds };

class CommandRights : public ::testing::Test {
 protected:
  // Later steps depend on earlier ones: the databases must exist before rights on them are
  // granted, and the grants come before the users log in, because the login is what puts a user on
  // database 1.
  CommandRights() {
    fixture_.open_database(0);
    EXPECT_TRUE(testing::run_awaitable(initialize_db0(fixture_.state)));
    ClientSession& admin = sessions_[ServerAdmin];
    set_up(admin, {"SAUTH", "admin-secret"}, testing::ok);
    set_up(admin, {"DATABASE.CREATE", "key one"}, testing::integer(1));
    set_up(admin, {"DATABASE.CREATE", "key two"}, testing::integer(2));
    set_up(admin, {"DATABASE.PUBLIC", "2", "on"}, testing::ok);
    for (const char* db : {"1", "2"}) {
      set_up(admin, {"SELECT", db}, testing::ok);
      // Both databases must end up empty, since the cases for KEYS and DBSIZE expect no keys from
      // sessions on either of them.
      set_up(admin, {"DEL", "ping"}, testing::integer(1));  // the test key of DATABASE.CREATE
    }
    const std::array<std::pair<Kind, const char*>, 4> users = {
        {{NoRights, ""}, {Reader, "read"}, {Writer, "write"}, {DatabaseAdmin, "admin"}}};
    for (const auto& [kind, right] : users) {
      const std::string name = "user" + std::to_string(kind);
      set_up(admin, {"USER.CREATESECRET", name, name + "-secret"}, testing::ok);
      // An empty string means no grant, which leaves that user on database 0 after login.
      if (*right) set_up(admin, {"USER.GRANT", "1", name, right}, testing::ok);
      set_up(sessions_[kind], {"SAUTH", name + "-secret"}, testing::ok);
    }
    set_up(sessions_[AnonymousOnPublic], {"SELECT", "2"}, testing::ok);
    // The loop over the databases left the administrator on database 2.
    set_up(admin, {"SELECT", "1"}, testing::ok);
  }

  RespValue run(ClientSession& session, std::vector<std::string> texts) {
    // Sends the texts as an array of bulk strings and waits for the reply, so a request goes
    // through the executor's stage checks before a handler sees it.
    return testing::run_awaitable(execute_command(fixture_.state, session, protocol::bulk_array_reply(texts)));
  }
  void set_up(ClientSession& session, std::vector<std::string> texts, const RespValue& reply) {
    EXPECT_EQ(run(session, texts), reply) << ::testing::PrintToString(texts);
  }

  // The secret given here is the one the administrator's SAUTH sends; the two must match.
  testing::CommandFixture fixture_{{}, {"admin-secret"}};
  // One session per kind, indexed by `Kind`. The constructor never touches the one for
  // `Anonymous`, so it stays as default-constructed.
  std::array<ClientSession, kinds> sessions_;
};

RespValue usage(std::string_view name, std::string_view text) { return wrong_arguments_reply(name, text); }

// What each kind of session gets for a row's name sent alone, one letter per
// `Kind` in its order:
//   N  the login gate's "NOAUTH ..."
//   A  "ERR no permission to access database {n}", n the session's database
//   X  "ERR no permission to execute '{NAME}'"
//   S  "ERR only server admin can use {NAME}"
//   W  "ERR wrong number of arguments for '{NAME}' command"
//   U  "ERR unknown command '{NAME}'"
//   r  the handler ran and gave `ran`
//   h  the handler refused with `refused`
//   +  the handler ran and gave a reply that is no error
// An alias gets what its row's name gets, its own name in the texts.
struct Case {
  // Take GET with "NWAWWWW": a session without login is stopped at the gate on database 0 but, as
  // GET is `ReadOnly`, not on the public one, where the missing key gives W. The user without
  // rights gets A for database 0, and the other four pass the rights check and get W too.
  std::string_view name;
  std::string_view by_kind;
  RespValue ran = RespValue::null_bulk();
  RespValue refused = RespValue::null_bulk();
};

const RespValue none = RespValue::array({});

// The cases run in this order against one server state, so what a command leaves behind is seen by
// the later ones: DBSIZE expects 0, which holds only while no earlier case leaves a key in the
// databases.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"PING", "rrrrrrr", RespValue::simple("PONG")},
      {"AUTH", "WWWWWWW"},
      {"QUIT", "rrrrrrr", testing::ok},
      {"SELECT", "WWWWWWW"},
      {"COMMAND", "+++++++"},
      {"CHALLENGE", "+++++++"},
      {"TOKEN", "WWWWWWW"},
      {"ADMIN.ADD", "NNSSSSW"},
      {"ADMIN.REMOVE", "NNSSSSW"},
      {"ADMIN.LIST", "NNSSSSr", none},
      {"DATABASE.CREATE", "NNSSSSW"},
      {"DATABASE.STATUS", "NNSSSSW"},
      {"DATABASE.PUBLIC", "NNSSSSr", usage("DATABASE.PUBLIC", "DATABASE.PUBLIC <db_number> <on|off>")},
      {"USER.CREATE", "NNSSSSW"},
      {"USER.CREATESECRET", "NNSSSSr", usage("USER.CREATESECRET", "USER.CREATESECRET <username> <secret>")},
      {"USER.DELETE", "NNSSSSW"},
      // Their right is on the database their argument names.
      {"USER.GRANT", "NNrrrrr",
       usage("USER.GRANT", "USER.GRANT <db_number> <username_or_pubkey> <read|write|admin>")},
      {"USER.REVOKE", "NNrrrrr", usage("USER.REVOKE", "USER.REVOKE <db_number> <username_or_pubkey>")},
      {"SAUTH", "WWWWWWW"},
      {"GET", "NWAWWWW"},
      {"SET", "NNAXWWW"},
      {"MGET", "NWAWWWW"},
      {"MSET", "NNAXWWW"},
      {"DEL", "NNAXWWW"},
      {"EXISTS", "NWAWWWW"},
      {"EXPIRE", "NNAXWWW"},
      {"TTL", "NWAWWWW"},
      {"KEYS", "NrArrrr", none},
      {"SCAN", "NWAWWWW"},
      {"INCR", "NNAXWWW"},
      {"INCRBY", "NNAXWWW"},
      {"DECR", "NNAXWWW"},
      {"DECRBY", "NNAXWWW"},
      {"APPEND", "NNAXWWW"},
      {"STRLEN", "NWAWWWW"},
      {"GETRANGE", "NWAWWWW"},
      {"SETNX", "NNAXWWW"},
      {"SETEX", "NNAXWWW"},
      {"GETSET", "NNAXWWW"},
      {"TYPE", "NWAWWWW"},
      {"HSET", "NNAXWWW"},
      {"HGET", "NWAWWWW"},
      {"HMSET", "NNAXWWW"},
      {"HMGET", "NWAWWWW"},
      {"HGETALL", "NWAWWWW"},
      {"HDEL", "NNAXWWW"},
      {"HEXISTS", "NWAWWWW"},
      {"HLEN", "NWAWWWW"},
      {"HKEYS", "NWAWWWW"},
      {"HVALS", "NWAWWWW"},
      {"HINCRBY", "NNAXWWW"},
      {"HSETNX", "NNAXWWW"},
      {"HSCAN", "NWAWWWW"},
      {"LPUSH", "NNAXWWW"},
      {"RPUSH", "NNAXWWW"},
      {"LPOP", "NNAXWWW"},
      {"RPOP", "NNAXWWW"},
      {"LRANGE", "NWAWWWW"},
      {"LLEN", "NWAWWWW"},
      {"LINDEX", "NWAWWWW"},
      {"LSET", "NNAXWWW"},
      {"LREM", "NNAXWWW"},
      {"SADD", "NNAXWWW"},
      {"SREM", "NNAXWWW"},
      {"SMEMBERS", "NWAWWWW"},
      {"SISMEMBER", "NWAWWWW"},
      {"SCARD", "NWAWWWW"},
      {"SPOP", "NNAXWWW"},
      {"SUNION", "NWAWWWW"},
      {"SINTER", "NWAWWWW"},
      {"SDIFF", "NWAWWWW"},
      {"SSCAN", "NWAWWWW"},
      {"XADD", "NNAXWWW"},
      {"XLEN", "NWAWWWW"},
      {"XRANGE", "NWAWWWW"},
      {"XREVRANGE", "NWAWWWW"},
      {"XREAD", "NrArrrr",
       testing::err("ERR Unbalanced XREAD list of streams: for each stream key an ID must be specified")},
      {"XINFO", "NWAWWWW"},
      {"XTRIM", "NNAXWWW"},
      {"XGROUP", "NNAXWWW"},
      {"XREADGROUP", "NNAXrrr", testing::syntax_error},
      {"XACK", "NNAXWWW"},
      {"XPENDING", "NWAWWWW"},
      {"COMPACT", "NNAX+++"},
      {"SHUTDOWN", "NNAXSSr", testing::ok},
      {"MEMORY", "NNAXWWW"},
      {"DBSIZE", "NrArrrr", testing::integer(0)},
      {"FLUSHDB", "NNAXhrr", testing::ok, testing::err("ERR no permission to flush database")},
      {"INFO", "N+A++++"},
      {"CONFIG", "NNAXWWW"},
      {"CLIENT", "NNAXWWW"},
      {"DEBUG", "NNAXWWW"},
      {"HELLO", "rrrrrrr", testing::err("NOPROTO unsupported protocol version")},
      {"PTTL", "NUAUUUU"},
      {"LPOS", "NNAUUUU"},
      {"ECHO", "NNAUUUU"},
      {"GETEX", "NNAUUUU"},
      {"GETBIT", "NNAUUUU"},
      {"SRANDMEMBER", "NNAUUUU"},
      // No Read permission allows a vector command, although some only read.
      {"VECTOR.CREATE", "NNAXrrr",
       usage("VECTOR.CREATE", "VECTOR.CREATE index_name dimensions [METRIC cosine|euclidean|manhattan] "
                              "[EF_CONSTRUCTION n] [EF_SEARCH n]")},
      {"VECTOR.ADD", "NNAXrrr", usage("VECTOR.ADD", "VECTOR.ADD index_name id [v1,v2,...]")},
      {"VECTOR.ADDMULTI", "NNAXrrr", usage("VECTOR.ADDMULTI", "VECTOR.ADDMULTI index_name [[id,[v1,v2,...]],...]")},
      {"VECTOR.ADDBATCH", "NNAXrrr", usage("VECTOR.ADDBATCH", "VECTOR.ADDBATCH index_name <binary_data>")},
      {"VECTOR.DEL", "NNAXrrr", usage("VECTOR.DEL", "VECTOR.DEL index_name id")},
      {"VECTOR.GET", "NrAXrrr", usage("VECTOR.GET", "VECTOR.GET index_name id")},
      {"VECTOR.EXISTS", "NrAXrrr", usage("VECTOR.EXISTS", "VECTOR.EXISTS index_name id")},
      {"VECTOR.LEN", "NrAXrrr", usage("VECTOR.LEN", "VECTOR.LEN index_name")},
      {"VECTOR.INFO", "NrAXrrr", usage("VECTOR.INFO", "VECTOR.INFO index_name")},
      {"VECTOR.LIST", "NrAXrrr", none},
      {"VECTOR.BUILD", "NNAXrrr", usage("VECTOR.BUILD", "VECTOR.BUILD index_name")},
      {"VECTOR.CLEAR", "NNAXrrr", usage("VECTOR.CLEAR", "VECTOR.CLEAR index_name")},
      {"VECTOR.DROP", "NNAXrrr", usage("VECTOR.DROP", "VECTOR.DROP index_name")},
      {"VECTOR.SEARCH", "NrAXrrr",
       usage("VECTOR.SEARCH", "VECTOR.SEARCH index_name [v1,v2,...] k [EF_SEARCH n]")},
      {"VECTOR.SEARCHBYID", "NrAXrrr", usage("VECTOR.SEARCHBYID", "VECTOR.SEARCHBYID index_name id k")},
  };
  return table;
}

std::string wire(const RespValue& reply) {
  const auto bytes = protocol::encode_resp(reply);
  // Quotes the reply and escapes its line endings, so a failure message shows it on one line.
  return ::testing::PrintToString(std::string(bytes.begin(), bytes.end()));
}

// The reply a letter stands for; none for "+".
std::optional<RespValue> expected(const Case& c, char letter, std::string_view name, std::uint64_t db) {
  switch (letter) {
    case 'N': return testing::err("NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.");
    case 'A': return testing::err(fmt::format("ERR no permission to access database {}", db));
    case 'X': return testing::err(fmt::format("ERR no permission to execute '{}'", name));
    // `ServerAdminOnly` rows of the Admin stage give this to every logged-in user but the server
    // administrator. SHUTDOWN passes rights checks first, so the reader gets X there, and the
    // writer and the database administrator get S.
    case 'S': return testing::err(fmt::format("ERR only server admin can use {}", name));
    case 'W': return wrong_arguments_reply(name);
    case 'U': return testing::err(fmt::format("ERR unknown command '{}'", name));
    // May itself be an error, such as a usage line or HELLO's refusal: the letter tells that the
    // handler was reached, not that it succeeded.
    case 'r': return c.ran;
    case 'h': return c.refused;
    // "+" lands here, as does a letter without a case of its own, and the caller then checks only
    // that the reply is no error.
    default: return std::nullopt;
  }
}

TEST_F(CommandRights, EveryRowFromEveryKindOfSession) {
  std::set<std::string_view> rows;
  for (const auto& spec : command_table()) rows.insert(spec.name);
  for (const Case& c : cases()) {
    // Stops the test on a mismatch, because the loop over the kinds indexes this string up to
    // `kinds`.
    ASSERT_EQ(c.by_kind.size(), std::size_t{kinds}) << c.name;
    // Erasing does double duty: a name without a row and a name listed twice both erase nothing,
    // and what is left at the end has no case.
    EXPECT_TRUE(rows.erase(c.name)) << c.name << " has no row, or two cases";
    const CommandSpec* spec = find_command(c.name);
    if (!spec) continue;
    std::vector<std::string_view> names = {spec->name};
    if (!spec->alias.empty()) names.push_back(spec->alias);
    for (std::string_view name : names) {
      for (int kind = 0; kind < kinds; ++kind) {
        // A copy, so that a command which changes its session cannot alter what the next command
        // starts from. The server state behind it is still shared.
        ClientSession session = sessions_[kind];
        const RespValue reply = run(session, {std::string(name)});
        // The database number appears just in the text for A: the user without rights, on database
        // 0, must be told of database 0.
        const auto want = expected(c, c.by_kind[kind], name, session.current_db);
        if (want) {
          EXPECT_EQ(reply, *want) << name << " from session kind " << kind << ": " << wire(reply);
        } else {
          EXPECT_FALSE(reply.get_if<protocol::Error>()) << name << " from session kind " << kind << ": " << wire(reply);
        }
      }
    }
  }
  EXPECT_TRUE(rows.empty()) << "rows without a case: " << ::testing::PrintToString(rows);
}

}  // namespace
}  // namespace nuvrakv::server
