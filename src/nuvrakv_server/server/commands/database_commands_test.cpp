// SELECT, INFO, MEMORY, DBSIZE, COMPACT and FLUSHDB through the executor,
// over real database files.

#include <gtest/gtest.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/server/process_memory.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Replies are compared as whole values, so an expectation built with this pins the exact text of
// an error and not just that one occurred.
RespValue err(std::string text) { return protocol::error_reply(text); }

// Each test sends its commands through execute_command with one shared session, so the rights and
// the current database set by one step hold for the steps after it. backend() goes around the
// commands to the store itself, which lets a test prepare or inspect records whatever the session
// may do.
class DatabaseCommands : public ::testing::Test {
 protected:
  // Packs the command name and its arguments as an array of bulk strings, the form a client sends,
  // and waits for the coroutine's reply.
  RespValue run(std::initializer_list<std::string> texts) {
    return testing::run_awaitable(
        execute_command(fixture_.state, fixture_.session, protocol::bulk_array_reply(texts)));
  }
  // Sets the session's fields directly, without a login command. The level and the flag must
  // agree, so both are written here and in log_in_as_user.
  void log_in_as_server_admin() {
    fixture_.session.access_level = ServerAdminLevel{};
    fixture_.session.is_server_admin = true;
  }
  // Replaces all earlier permissions but leaves current_db alone, so a test that logs in again
  // still stands on the database it had before.
  void log_in_as_user(PermissionMap permissions) {
    fixture_.session.access_level = UserLevel{};
    fixture_.session.is_server_admin = false;
    fixture_.session.permissions = std::move(permissions);
  }
  // Database `db`'s backend (opened from its DB0 record), kept open.
  DataStore& backend(std::uint64_t db) {
    // value() is taken without a check, so the database must have its record: tests call
    // create(db) first for every number but 0.
    auto handle = testing::run_awaitable(resolve_database(*fixture_.state.registry, db)).value();
    held_.push_back(handle);
    // The lambda is a temporary that captures by reference. Its coroutine runs to the end inside
    // this expression, so the captures are still alive while it uses them.
    return *testing::run_awaitable([&]() -> asio::awaitable<DataStore*> { co_return (co_await handle->read()).get(); }());
  }
  template <class T>
  T wait(asio::awaitable<T> task) {
    return testing::run_awaitable(std::move(task));
  }
  // Writes the record that opening a database relies on straight into database 0, under admin:db:2
  // for number 2. The assertion only leaves this helper when it fails; the calling test carries
  // on.
  void create(std::uint64_t db) {
    const std::string json = R"({"db_number":)" + std::to_string(db) +
                             R"(,"encryption_key":"k","created_at":1,"status":"active","acl":{},"public_read":false})";
    ASSERT_TRUE(wait(backend(0).set("admin:db:" + std::to_string(db), json)));
  }
  // A null or a reply of another type becomes a marker text, so a wrong reply shows up as a
  // readable mismatch instead of a crash.
  std::string text(const RespValue& reply) {
    if (auto* bulk = reply.get_if<protocol::BulkString>()) return bulk->text.value_or("<null>");
    return "<not a bulk>";
  }

  testing::CommandFixture fixture_;
  // Declared after fixture_ and therefore destroyed first: the handles are released before the
  // fixture whose registry gave them out.
  std::vector<BackendHandle> held_;
};

TEST_F(DatabaseCommands, SelectChecksTheNumberAndTheRight) {
  log_in_as_server_admin();
  struct Case {
    std::string arg;
    RespValue reply;
  };
  // Two separate refusals: -1, 5x and the empty text do not parse as an index, while 1000 parses
  // but lies just past 999, the highest accepted number. A leading plus is allowed.
  const std::vector<Case> cases = {
      {"+5", protocol::ok_reply()},         {"-1", err("ERR invalid DB index")},
      {"5x", err("ERR invalid DB index")},  {"", err("ERR invalid DB index")},
      {"1000", err("ERR DB index is out of range")}, {"999", protocol::ok_reply()},
  };
  for (const auto& c : cases) EXPECT_EQ(run({"SELECT", c.arg}), c.reply) << c.arg;
  EXPECT_EQ(run({"SELECT"}), err("ERR wrong number of arguments for 'SELECT' command"));
  // A number never created is selected; its commands say it is not loaded.
  EXPECT_EQ(run({"SELECT", "7"}), protocol::ok_reply());
  EXPECT_EQ(run({"DBSIZE"}), err("ERR database 7 not loaded"));

  log_in_as_user({{3, Permission::Read}});
  EXPECT_EQ(run({"SELECT", "3"}), protocol::ok_reply());
  EXPECT_EQ(run({"SELECT", "0"}), err("ERR no permission to access database 0"));
  EXPECT_EQ(run({"SELECT", "4"}), err("ERR no permission to access database 4"));
  // Both refused SELECTs came after the successful SELECT 3, so this shows that a refusal leaves
  // the session where it was.
  EXPECT_EQ(fixture_.session.current_db, 3u);
}

// The session's database is opened from its record when it is not open:
// after SELECT, after a close, at any command.
TEST_F(DatabaseCommands, CommandsOpenTheSessionsDatabaseFromItsRecord) {
  log_in_as_server_admin();
  create(2);
  ASSERT_EQ(run({"SELECT", "2"}), protocol::ok_reply());
  ASSERT_TRUE(wait(backend(2).set("a", "1")));
  // Closes the databases while the session still stands on 2. The DBSIZE below must open it again
  // without a new SELECT and find the key written before the close.
  testing::run_awaitable(close_all_databases(*fixture_.state.registry));
  EXPECT_EQ(run({"DBSIZE"}), RespValue::integer(1));
}

TEST_F(DatabaseCommands, InfoSectionsAndKeyspace) {
  log_in_as_server_admin();
  create(3);
  ASSERT_EQ(run({"SELECT", "3"}), protocol::ok_reply());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wait(backend(3).set(std::to_string(i), "v")));
  const std::string all = text(run({"INFO"}));
  std::vector<std::string> headers;
  // The first hit is the '#' at the start of the text; later hits are the line break before a
  // header, so two characters are skipped to reach its '#'. Searching for the break as well keeps
  // a "# " inside a line from counting as a header.
  for (std::size_t at = all.find("# "); at != std::string::npos; at = all.find("\r\n# ", at + 1)) {
    const std::size_t start = all[at] == '#' ? at : at + 2;
    headers.push_back(all.substr(start, all.find("\r\n", start) - start));
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"# Server", "# Clients", "# Memory", "# Stats", "# Replication", "# CPU",
                                               "# Cluster", "# Keyspace"}));
  // The line for db3 follows the header directly and ends the reply. Database 0 is open and holds
  // the record from create, yet it is not listed.
  EXPECT_TRUE(all.ends_with("\r\n\r\n# Keyspace\r\ndb3:keys=5,expires=0,avg_ttl=0\r\n")) << all;
  const std::string server = text(run({"INFO", "sErVeR"}));
  EXPECT_TRUE(server.starts_with("# Server\r\nredis_version:7.0.0\r\n")) << server;
  // The two are database 0, opened by create, and database 3. A section asked for alone keeps its
  // closing blank line.
  EXPECT_TRUE(server.ends_with("open_databases:2\r\n\r\n")) << server;
  EXPECT_NE(server.find("tcp_port:6379\r\n"), std::string::npos);
  EXPECT_EQ(text(run({"INFO", "keyspace"})), "# Keyspace\r\ndb3:keys=5,expires=0,avg_ttl=0\r\n");
  // "all" gives an empty text, unlike INFO without an argument, which gives every section checked
  // above.
  EXPECT_EQ(text(run({"INFO", "all"})), "");
  EXPECT_NE(text(run({"INFO", "memory"})).find("maxmemory_human:0B\r\n"), std::string::npos);
}

TEST_F(DatabaseCommands, MemoryUsageAndStats) {
  log_in_as_server_admin();
  ASSERT_EQ(run({"DBSIZE"}), RespValue::integer(0));  // opens DB0
  const auto usage = run({"MEMORY", "usage", "anykey"});
  // The key was never written, so the figure does not depend on it: it is the size of the files in
  // the data directory. That size is measured after the command ran, so nothing may write in
  // between.
  EXPECT_EQ(usage, RespValue::integer(static_cast<std::int64_t>(directory_file_bytes(fixture_.dir() / "data"))));
  EXPECT_NE(usage, RespValue::integer(0));
  const auto stats = run({"MEMORY", "STATS"});
  const auto& items = *stats.get_if<protocol::Array>()->elements;
  // Names and values alternate, so six items are three pairs; item 5 is the value of the name in
  // item 4.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], protocol::bulk_reply("VmSize"));
  EXPECT_EQ(items[4], protocol::bulk_reply("open_databases"));
  EXPECT_EQ(items[5], RespValue::integer(1));
  EXPECT_EQ(run({"MEMORY", "doctor"}), err("ERR unknown MEMORY subcommand"));
  EXPECT_EQ(run({"MEMORY"}), err("ERR wrong number of arguments for 'MEMORY' command"));
}

TEST_F(DatabaseCommands, FlushNeedsAdminAndNeverTouchesDb0) {
  log_in_as_server_admin();
  create(4);
  // create does not move the session, so this meets database 0. Even a server admin is refused,
  // and the record of database 4 must still be there afterwards.
  ASSERT_EQ(run({"FLUSHDB"}), err("ERR FLUSHDB is not allowed on the admin database"));
  EXPECT_TRUE(wait(backend(0).get("admin:db:4")).value());
  ASSERT_TRUE(wait(backend(4).set("k", "v")));
  // Write permission on the database is not enough to flush it; Admin permission on that one
  // database is, without being a server admin.
  log_in_as_user({{4, Permission::Write}});
  fixture_.session.current_db = 4;
  EXPECT_EQ(run({"FLUSHDB"}), err("ERR no permission to flush database"));
  log_in_as_user({{4, Permission::Admin}});
  fixture_.session.current_db = 4;
  EXPECT_EQ(run({"FLUSHDB"}), protocol::ok_reply());
  EXPECT_EQ(run({"DBSIZE"}), RespValue::integer(0));
}

TEST_F(DatabaseCommands, CompactReportsTheSizes) {
  log_in_as_server_admin();
  create(5);
  ASSERT_EQ(run({"SELECT", "5"}), protocol::ok_reply());
  ASSERT_TRUE(wait(backend(5).set("k", "v")));
  const std::string reply = text(run({"COMPACT"}));
  // The byte counts depend on the storage files, so only the fixed parts of the reply are
  // compared.
  EXPECT_TRUE(reply.starts_with("OK compacted ")) << reply;
  EXPECT_NE(reply.find(" bytes (saved "), std::string::npos) << reply;
  EXPECT_EQ(run({"DBSIZE"}), RespValue::integer(1));
}

TEST(ProcessMemory, FiguresAndTheirText) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // Units change at powers of 1024: 1023 stays in whole bytes and 1024 becomes 1.00K. 1152 / 1024
  // is 1.125, which prints as 1.12.
  for (const auto& c : std::vector<Case>{{0, "0B"}, {1023, "1023B"}, {1024, "1.00K"}, {1152, "1.12K"}, {1536, "1.50K"},
                                         {1048576, "1.00M"}, {5368709120, "5.00G"}}) {
    EXPECT_EQ(format_bytes_human(c.bytes), c.text);
  }
  // The second number of the line is the one wanted; when it is absent or not a number the result
  // is 0.
  EXPECT_EQ(resident_pages("1000 250 30 1 0 200 0\n"), 250u);
  EXPECT_EQ(resident_pages("1000"), 0u);
  EXPECT_EQ(resident_pages("1000 x"), 0u);
  // Only VmSize and VmRSS are kept, as bare digits without the padding or the unit.
  const auto figures = memory_status_figures("Name:\tx\nVmSize:\t  1234 kB\nVmRSS:\t 567 kB\nVmData: 1 kB\n");
  EXPECT_EQ(figures, (std::vector<std::pair<std::string, std::string>>{{"VmSize", "1234"}, {"VmRSS", "567"}}));
  // A live reading of the test process, which differs from run to run, so only a lower bound can
  // be checked.
  EXPECT_GT(resident_memory_bytes(), 0u);
}

}  // namespace
}  // namespace nuvrakv::server
