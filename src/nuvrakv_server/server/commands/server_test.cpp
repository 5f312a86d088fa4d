/*
 * Checks the command list, the fixed replies of PING, CONFIG, CLIENT and DEBUG, and the text of
 * CLIENT INFO against literal expectations. Each test hands a handler and the words after the
 * command name to call(), then compares the RespValue that comes back. Where a test needs the text
 * inside an array or bulk reply, it unpacks it with get_if first.
 */
#include "src/nuvrakv_server/server/commands/server.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Args = std::vector<std::string>;

RespValue err(std::string text) { return protocol::error_reply(text); }

// GoogleTest builds a new object for each test, so calls within one test share a CommandFixture
// and calls of different tests do not.
class ServerCommands : public ::testing::Test {
 protected:
  RespValue call(SyncHandler handler, Args args) { return fixture_.call(handler, std::move(args)); }
  testing::CommandFixture fixture_;
};

TEST_F(ServerCommands, CommandListsTheNamesInTheirPublishedOrder) {
  const std::string expected =
      "PING AUTH QUIT SELECT COMMAND CHALLENGE TOKEN ADMIN.ADD ADMIN.REMOVE ADMIN.LIST DATABASE.CREATE "
      "DATABASE.STATUS DATABASE.PUBLIC USER.CREATE USER.CREATESECRET USER.DELETE USER.GRANT USER.REVOKE SAUTH GET SET "
      "MGET MSET DEL EXISTS EXPIRE TTL KEYS SCAN INCR INCRBY DECR DECRBY APPEND STRLEN GETRANGE SETNX SETEX GETSET TYPE "
      "HSET HGET HMSET HMGET HGETALL HDEL HEXISTS HLEN HKEYS HVALS HINCRBY HSETNX HSCAN LPUSH RPUSH LPOP RPOP LRANGE "
      "LLEN LINDEX LSET LREM SADD SREM SMEMBERS SISMEMBER SCARD SPOP SUNION SINTER SDIFF SSCAN XADD XLEN XRANGE "
      "XREVRANGE XREAD XINFO XTRIM XGROUP XREADGROUP XACK XPENDING COMPACT SHUTDOWN MEMORY DBSIZE FLUSHDB INFO CONFIG "
      "CLIENT DEBUG";
  // Joining the names with single spaces makes a changed order fail as surely as a missing or
  // added name.
  std::string listed;
  const RespValue reply = call(handle_command, {});
  for (const auto& name : *reply.get_if<protocol::Array>()->elements) {
    listed += (listed.empty() ? "" : " ") + *name.get_if<protocol::BulkString>()->text;
  }
  EXPECT_EQ(listed, expected);
  // The subcommand matches in either letter case and a word after it is ignored; INFO gets an
  // empty array.
  EXPECT_EQ(call(handle_command, {"count"}), RespValue::integer(75));
  EXPECT_EQ(call(handle_command, {"CoUnT", "x"}), RespValue::integer(75));
  EXPECT_EQ(call(handle_command, {"INFO"}), RespValue::array({}));
}

TEST_F(ServerCommands, RepliesFromFixedData) {
  struct Case {
    SyncHandler handler;
    Args args;
    RespValue reply;
  };
  const std::string client_line =
      "id=1 addr=127.0.0.1:0 fd=0 name= age=0 idle=0 flags=N db=0 sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 obl=0 "
      "oll=0 omem=0 events=r cmd=client\n";
  // Subcommands match in any letter case, but the error for an unknown one repeats the word as
  // typed. CONFIG GET's parameter is case-sensitive: "databases" gives its pair, "DATABASES" an
  // empty array. The rows run in order on one fixture, so GETNAME expects null even after SETNAME
  // answered OK.
  const std::vector<Case> cases = {
      {handle_ping, {}, RespValue::simple("PONG")},
      {handle_ping, {"a", "b"}, RespValue::bulk("a")},
      {handle_config, {}, err("ERR wrong number of arguments for 'CONFIG' command")},
      {handle_config, {"get"}, err("ERR wrong number of arguments for 'CONFIG GET' command")},
      {handle_config, {"GET", "*"}, protocol::bulk_array_reply({"maxclients", "10000", "databases", "1000"})},
      {handle_config, {"get", "databases", "x"}, protocol::bulk_array_reply({"databases", "1000"})},
      {handle_config, {"GET", "DATABASES"}, RespValue::array({})},
      {handle_config, {"set"}, protocol::ok_reply()},
      {handle_config, {"ReWrite"}, protocol::ok_reply()},
      {handle_config, {"resetstat"}, protocol::ok_reply()},
      {handle_config, {"bogus"}, err("ERR unknown CONFIG subcommand 'bogus'")},
      {handle_client, {}, err("ERR wrong number of arguments for 'CLIENT' command")},
      {handle_client, {"id"}, RespValue::integer(1)},
      {handle_client, {"LIST"}, RespValue::bulk(client_line)},
      {handle_client, {"setname", "x"}, protocol::ok_reply()},
      {handle_client, {"GETNAME"}, RespValue::null_bulk()},
      {handle_client, {"trackinginfo"}, RespValue::array({})},
      {handle_client, {"Nope"}, err("ERR unknown CLIENT subcommand 'Nope'")},
      {handle_debug, {}, err("ERR wrong number of arguments for 'DEBUG' command")},
      {handle_debug, {"sleep", "10"}, protocol::ok_reply()},
      {handle_debug, {"sleepy"}, err("ERR unknown DEBUG subcommand 'sleepy'")},
      {handle_debug, {"OBJECT", "k"},
       RespValue::bulk("Value at:0x0 refcount:1 encoding:raw serializedlength:1 lru:0 lru_seconds_idle:0")},
  };
  // A failure message names the first argument; rows without arguments need the check, as args[0]
  // would be out of range.
  for (const auto& c : cases) EXPECT_EQ(call(c.handler, c.args), c.reply) << (c.args.empty() ? "" : c.args[0]);
}

TEST_F(ServerCommands, ClientInfoHoldsTheListFieldsButFd) {
  auto info = *call(handle_client, {"INFO"}).get_if<protocol::BulkString>()->text;
  auto list = *call(handle_client, {"LIST"}).get_if<protocol::BulkString>()->text;
  // LIST separates its fields with spaces and INFO with newlines, so this puts both in one form.
  std::replace(list.begin(), list.end(), ' ', '\n');
  // The five characters removed are "fd=0" and its newline. Were the field absent, find would
  // return npos and replace would throw, failing the test.
  EXPECT_EQ(info, list.replace(list.find("fd=0\n"), 5, ""));
}

}  // namespace
}  // namespace nuvrakv::server
