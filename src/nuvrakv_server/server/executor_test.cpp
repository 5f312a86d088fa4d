/*
 * Sends hand-built requests through `execute_command` and compares whole replies, so the order of
 * the executor's checks (shape, login, rights, database, command) shows in which refusal comes
 * back. Most tests go through the fixture's `run`, which finishes one command before it returns.
 * The session lives as long as the test, so a login, a selected database or a QUIT carries over to
 * the commands after it. Tests that must watch a command while it waits spawn it on an
 * `io_context` of their own and step that by hand. The `MayOverlap` test needs no server state and
 * checks only the decision to start writes side by side.
 */
#include "src/nuvrakv_server/server/executor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Replies are compared as whole strings, so a change to this wording in the server must be made
// here too.
constexpr std::string_view noauth =
    "NOAUTH Authentication required. Use SAUTH <secret> or CHALLENGE/TOKEN/AUTH flow.";
constexpr std::string_view invalid_argument = "ERR invalid argument: arguments must be valid UTF-8 bulk strings";

// Takes elements of any kind, so a test can build the malformed requests that `bulks`, which makes
// text elements only, cannot express.
RespValue request(std::initializer_list<RespValue> elements) { return RespValue::array(elements); }
RespValue bulks(std::initializer_list<std::string> texts) { return protocol::bulk_array_reply(texts); }
RespValue bytes(std::vector<std::uint8_t> b) { return protocol::BulkBytes{std::move(b)}; }

class ExecutorTest : public ::testing::Test {
 protected:
  // Returns only when the command has finished. A command that waits for something the test itself
  // releases later must be spawned on an `io_context` instead, or the test would hang here.
  RespValue run(RespValue req) {
    return testing::run_awaitable(execute_command(fixture_.state, session, std::move(req)));
  }
  RespValue run(std::initializer_list<std::string> texts) { return run(bulks(texts)); }

  // Sets the login state directly, without running a login command, so tests that need an
  // administrator depend neither on DB0 nor on a stored secret.
  void log_in_as_server_admin() {
    session.access_level = ServerAdminLevel{};
    session.is_server_admin = true;
  }
  // The permissions and the selected database are independent: `{{4, Permission::Write}}` with
  // `db` 3 puts the user on a database they hold no right to, which a SELECT would have to get
  // past the rights check to do.
  void log_in_as_user(PermissionMap permissions, std::uint64_t db) {
    session.access_level = UserLevel{};
    session.permissions = std::move(permissions);
    session.current_db = db;
  }
  // The database stays open in the fixture even when the caller drops the returned handle. Keep
  // the handle only to take the guard or to write to the store directly.
  BackendHandle open_database(std::uint64_t db) { return fixture_.open_database(db); }
  // Writes straight to the store of DB0, past the executor, so `db0_` must have been opened first.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void write_record(std::uint64_t db, bool public_read) {
    const DatabaseMetadata record{.db_number = db, .encryption_key = "k", .status = "active", .public_read = public_read};
    ASSERT_TRUE(fixture_.on(db0_, [&](DataStore& b) { return b.set(database_record_key(db), record.to_json()); }));
  }

  testing::CommandFixture fixture_{{}, {"secret-secret"}};
  // Refers into `fixture_`, which must therefore be declared first. Assigning a new
  // `ClientSession` to it replaces the fixture's session in place, and `run` uses the new one from
  // then on.
  ClientSession& session = fixture_.session;
  // Empty until a test opens DB0. As the last member it is destroyed first, so its hold on the
  // database ends before the fixture is torn down.
  BackendHandle db0_;
};

// Three stages of refusal: the request is no array, the array is null or has no elements, or its
// first element is not a bulk string of valid UTF-8 and so cannot be a name.
TEST_F(ExecutorTest, ShapeErrors) {
  struct Case {
    RespValue request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {RespValue::simple("PING"), "ERR invalid command format"},
      {RespValue::bulk("PING"), "ERR invalid command format"},
      {RespValue::integer(1), "ERR invalid command format"},
      {RespValue::null_array(), "ERR empty command"},
      {RespValue::array({}), "ERR empty command"},
      {request({RespValue::null_bulk()}), "ERR invalid command"},
      {request({bytes({'P', 'I', 'N', 0xff})}), "ERR invalid command"},
      {request({RespValue::integer(5)}), "ERR invalid command"},
      {request({RespValue::array({RespValue::bulk("PING")})}), "ERR invalid command"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.request), protocol::error_reply(c.reply));
}

// The session is anonymous, and SET would be refused at the login gate. That it gets the argument
// error instead shows that the shape of a request is checked before the login.
TEST_F(ExecutorTest, ArgumentThatIsNotAUtf8BulkRefusesTheRequest) {
  for (const RespValue& bad : {RespValue::integer(1), RespValue::null_bulk(), bytes({0xff}), RespValue::simple("x"),
                               RespValue::array({})}) {
    EXPECT_EQ(run(request({RespValue::bulk("PING"), bad})), protocol::error_reply(invalid_argument));
    EXPECT_EQ(run(request({RespValue::bulk("SET"), RespValue::bulk("k"), bad})), protocol::error_reply(invalid_argument));
  }
}

TEST_F(ExecutorTest, RawBatchOfAddBatchIsTheOneNonUtf8Argument) {
  // The byte 0xff occurs in no valid UTF-8 text, so this argument can pass only by the exception
  // for raw batches.
  const RespValue raw = bytes({0xff, 0xfe, 0x00});
  // Passes the argument check and reaches the login gate.
  for (const char* name : {"VECTOR.ADDBATCH", "vaddbatch"}) {
    EXPECT_EQ(run(request({RespValue::bulk(name), RespValue::bulk("idx"), raw})), protocol::error_reply(noauth));
  }
  // Only its third element may be raw; a raw element elsewhere, or on any
  // other command, is refused.
  EXPECT_EQ(run(request({RespValue::bulk("VADDBATCH"), raw, RespValue::bulk("x")})),
            protocol::error_reply(invalid_argument));
  // The first raw element is in its permitted place, but that does not excuse a second one after
  // it.
  EXPECT_EQ(run(request({RespValue::bulk("VADDBATCH"), RespValue::bulk("idx"), raw, raw})),
            protocol::error_reply(invalid_argument));
  EXPECT_EQ(run(request({RespValue::bulk("VADD"), RespValue::bulk("idx"), raw})), protocol::error_reply(invalid_argument));
}

// The commands an anonymous session gets an answer to other than the login refusal. The names are
// given in mixed case on purpose, as they are matched after upper-casing.
TEST_F(ExecutorTest, CommandsBeforeLogin) {
  EXPECT_EQ(run({"PING"}), RespValue::simple("PONG"));
  EXPECT_EQ(run({"pInG", "hello", "ignored"}), RespValue::bulk("hello"));
  EXPECT_FALSE(session.closing);
  EXPECT_EQ(run({"QUIT"}), protocol::ok_reply());
  EXPECT_TRUE(session.closing) << "the connection ends after QUIT's reply";
  // Commands still run after QUIT because `closing` is only a flag, which the connection loop acts
  // on. The number is the count the server reports, so it has to be changed here when that count
  // changes.
  EXPECT_EQ(run({"command", "count"}), RespValue::integer(75));
  EXPECT_EQ(run({"COMMAND", "INFO", "GET"}), RespValue::array({}));
  // No database is open yet, and SAUTH needs DB0. With DB0 open a wrong secret gets "ERR invalid
  // secret" instead, as the stop test below shows.
  EXPECT_EQ(run({"sauth", "x"}), protocol::error_reply("ERR DB0 not available"));
  EXPECT_EQ(run({"AUTH", "x"}), protocol::error_reply("ERR invalid credentials"));
  EXPECT_EQ(run({"TOKEN", "x"}), protocol::error_reply("ERR wrong number of arguments for 'TOKEN' command"));
  EXPECT_EQ(run({"CHALLENGE", "x"}).get_if<protocol::BulkString>()->text->size(), 64u);
  // Neither the failed logins nor the successful CHALLENGE above may change the access level.
  EXPECT_TRUE(session.is_anonymous());
  EXPECT_EQ(run({"SELECT", "x"}), protocol::error_reply("ERR invalid DB index"));
  // The index is valid here, so the refusal comes from the rights check and not from parsing, as
  // it did for "x".
  EXPECT_EQ(run({"SELECT", "0"}), protocol::error_reply("ERR no permission to access database 0"));
}

// Clients open with HELLO; refused in every form and by every session, it
// sends them to RESP2 and AUTH. Its AUTH logs nobody in.
TEST_F(ExecutorTest, HelloIsRefusedInEveryForm) {
  const RespValue noproto = protocol::error_reply("NOPROTO unsupported protocol version");
  const std::vector<RespValue> forms = {bulks({"HELLO"}), bulks({"hello", "3"}), bulks({"HELLO", "2"}),
                                        bulks({"HELLO", "3", "AUTH", "default", "secret-secret"}),
                                        bulks({"HELLO", "x"})};
  for (const auto& form : forms) EXPECT_EQ(run(form), noproto);
  // One of the forms carries the same secret the fixture was built with, so a session that is
  // still anonymous shows that HELLO did not use it.
  EXPECT_TRUE(session.is_anonymous());
  log_in_as_server_admin();
  for (const auto& form : forms) EXPECT_EQ(run(form), noproto);
}

// An unknown name gets the same reply as a known one, since the gate stands before the check for
// unknown commands.
TEST_F(ExecutorTest, LoginGateRefusesEveryOtherCommand) {
  for (const char* name : {"GET", "set", "DBSIZE", "CONFIG", "SHUTDOWN", "ADMIN.LIST", "USER.CREATE", "VSEARCH",
                           "PTTL", "NOSUCHCOMMAND"}) {
    EXPECT_EQ(run({name, "a"}), protocol::error_reply(noauth)) << name;
  }
}

// Each step gets one check further: database 0 is not in the permissions; database 3 is, but Read
// does not cover SET; GET is covered, but the database is not open. Only with the database open is
// an unknown name reported as such. Moving a check in the executor changes which of these errors a
// client sees.
TEST_F(ExecutorTest, RightsAreCheckedBeforeTheDatabaseIsResolved) {
  log_in_as_user({{3, Permission::Read}}, 0);
  EXPECT_EQ(run({"GET", "k"}), protocol::error_reply("ERR no permission to access database 0"));
  session.current_db = 3;
  EXPECT_EQ(run({"SET", "k", "v"}), protocol::error_reply("ERR no permission to execute 'SET'"));
  EXPECT_EQ(run({"GET", "k"}), protocol::error_reply("ERR database 3 not loaded"));
  open_database(3);
  EXPECT_EQ(run({"GETEX", "k"}), protocol::error_reply("ERR unknown command 'GETEX'"));
  EXPECT_EQ(run({"PTTL", "k"}), protocol::error_reply("ERR unknown command 'PTTL'"));
}

TEST_F(ExecutorTest, ServerCommandsRunAfterResolution) {
  log_in_as_server_admin();
  // DB0 is opened when a command needs it.
  EXPECT_EQ(run({"config", "get", "maxclients"}), protocol::bulk_array_reply({"maxclients", "10000"}));
  EXPECT_EQ(run({"CONFIG"}), protocol::error_reply("ERR wrong number of arguments for 'CONFIG' command"));
  EXPECT_EQ(run({"NOSUCH"}), protocol::error_reply("ERR unknown command 'NOSUCH'"));
  EXPECT_EQ(run({"ADMIN.LIST"}), RespValue::array({}));
}

// Read-only commands of a public database pass the login gate and the
// rights checks; nothing else does.
TEST_F(ExecutorTest, PublicDatabasesServeReadOnlyCommands) {
  db0_ = open_database(0);
  open_database(3);
  write_record(3, true);
  write_record(4, false);
  session.current_db = 3;
  EXPECT_EQ(run({"GET", "k"}), RespValue::null_bulk());
  EXPECT_EQ(run({"VLIST"}), RespValue::array({}));
  // The session is still anonymous, so even a harmless command that is not marked read-only gets
  // the login refusal, not a rights error.
  for (const char* name : {"SET", "ECHO", "ADMIN.LIST", "DATABASE.STATUS"}) {
    EXPECT_EQ(run({name, "k", "v"}), protocol::error_reply(noauth)) << name;
  }
  // The user holds a right on database 4 only but stands on database 3. GET passes because
  // database 3 is public; SET falls back to the user's own rights and is refused.
  log_in_as_user({{4, Permission::Write}}, 3);
  EXPECT_EQ(run({"GET", "k"}), RespValue::null_bulk());
  EXPECT_EQ(run({"SET", "k", "v"}), protocol::error_reply("ERR no permission to access database 3"));
  // Back to an anonymous session, now on the database whose record says it is not public. Database
  // 4 was never opened, yet the reply is the login refusal, as the gate comes first.
  session = ClientSession{.current_db = 4};
  EXPECT_EQ(run({"GET", "k"}), protocol::error_reply(noauth));
}

// The public flags are remembered between commands; a change that reaches
// DB0 through a data command is seen all the same.
TEST_F(ExecutorTest, WritesToDb0ReachThePublicTest) {
  db0_ = open_database(0);
  open_database(3);
  write_record(3, true);
  session.current_db = 3;
  // Makes the executor look up the public flag, so that the change below has a remembered value to
  // replace.
  EXPECT_EQ(run({"GET", "k"}), RespValue::null_bulk());
  write_record(3, false);  // as SET admin:db:3 would, on DB0
  // A second session, because logging in on `session` would end the anonymity that the last GET
  // depends on. Unlike the direct write above, this command goes through the executor, and the GET
  // after it must see the new record.
  ClientSession admin{.access_level = ServerAdminLevel{}, .is_server_admin = true};
  EXPECT_EQ(testing::run_awaitable(execute_command(fixture_.state, admin, bulks({"CONFIG", "SET", "x", "y"}))),
            protocol::ok_reply());
  EXPECT_EQ(run({"GET", "k"}), protocol::error_reply(noauth));
}

// COMPACT of a database holds its guard for writing: a command on that
// database waits for it, and a command holds the guard while it runs.
TEST_F(ExecutorTest, CommandsWaitWhileTheirDatabaseIsHeldExclusively) {
  log_in_as_server_admin();
  auto handle = open_database(0);
  auto exclusive = handle->try_write();
  ASSERT_TRUE(exclusive);
  asio::io_context io;
  std::optional<RespValue> reply;
  asio::co_spawn(io, execute_command(fixture_.state, session, bulks({"CONFIG", "GET", "databases"})),
                 [&](std::exception_ptr, RespValue r) { reply = std::move(r); });
  // `poll` runs whatever is ready and returns without waiting, so the command gets as far as the
  // guard and is parked there. An empty reply then means that it waits, not that it never started.
  io.poll();
  EXPECT_FALSE(reply);
  exclusive.reset();
  io.run();
  EXPECT_EQ(reply, protocol::bulk_array_reply({"databases", "1000"}));
  // Taking the guard for writing succeeds only if the finished command has let go of its own hold.
  EXPECT_TRUE(handle->try_write());
}

// Vector commands block while they work, on a pool of their own; they take
// no database guard, so not even COMPACT's hold keeps them waiting.
TEST_F(ExecutorTest, VectorCommandsRunOnTheirPoolBesideAnExclusiveHold) {
  log_in_as_server_admin();
  auto handle = open_database(0);
  auto exclusive = handle->try_write();
  ASSERT_TRUE(exclusive);
  // `exclusive` is kept until the end of the test, so each reply obtained through this helper came
  // while the database was held. A vector command that waited for the guard would make `io.run()`
  // hang.
  auto reply_of = [&](RespValue req) {
    asio::io_context io;
    std::optional<RespValue> reply;
    asio::co_spawn(io, execute_command(fixture_.state, session, std::move(req)),
                   [&](std::exception_ptr, RespValue r) { reply = std::move(r); });
    io.run();
    return reply;
  };
  EXPECT_EQ(reply_of(bulks({"VCREATE", "idx", "2"})), protocol::ok_reply());
  const std::vector<std::uint8_t> block = {1, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
  EXPECT_EQ(reply_of(request({RespValue::bulk("VECTOR.ADDBATCH"), RespValue::bulk("idx"), bytes(block)})),
            RespValue::integer(1));
  // The store made on first use serves the next command.
  EXPECT_EQ(reply_of(bulks({"vlen", "idx"})), RespValue::integer(1));
  EXPECT_EQ(reply_of(bulks({"VECTOR.LEN"})),
            protocol::error_reply("ERR wrong number of arguments for 'VECTOR.LEN' command. Usage: VECTOR.LEN index_name"));
}

TEST_F(ExecutorTest, ShutdownOnlyForServerAdministrators) {
  // Subscribed before the first command, so that a signal sent by the refused SHUTDOWN would be
  // noticed as well.
  auto receiver = fixture_.state.shutdown.subscribe();
  // Admin rights on a database do not make a server administrator, not even for a user standing on
  // that very database.
  log_in_as_user({{4, Permission::Admin}}, 4);
  open_database(4);
  EXPECT_EQ(run({"SHUTDOWN"}), protocol::error_reply("ERR only server admin can use SHUTDOWN"));
  EXPECT_FALSE(receiver.try_receive());
  log_in_as_server_admin();
  EXPECT_EQ(run({"shutdown", "nosave"}), protocol::ok_reply());
  EXPECT_EQ(receiver.try_receive(), ShutdownSignal::Message);
}

// Once the stop begins, a command already running finishes and the stop
// waits for it; later commands that need a database are refused, while PING
// and the logins answer as usual.
TEST_F(ExecutorTest, StopWaitsForRunningCommandsAndRefusesLaterOnes) {
  log_in_as_server_admin();
  session.current_db = 4;
  auto handle = open_database(4);
  open_database(0);
  // Holding database 4 parks the SET below in the middle of its run, which gives the stop
  // something to wait for.
  auto exclusive = handle->try_write();
  ASSERT_TRUE(exclusive);
  asio::io_context io;
  std::optional<RespValue> running;
  asio::co_spawn(io, execute_command(fixture_.state, session, bulks({"SET", "k", "v"})),
                 [&](std::exception_ptr, RespValue r) { running = std::move(r); });
  // The SET must have started before the gate begins to close; otherwise it would be one of the
  // later commands and be refused.
  io.poll();
  bool closed = false;
  auto close = [&]() -> asio::awaitable<void> {
    co_await fixture_.state.stop_gate->close(std::chrono::seconds(30));
    closed = true;
  };
  asio::co_spawn(io, close(), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running);
  EXPECT_FALSE(closed) << "the stop went on while a command ran";

  const RespValue refused = protocol::error_reply("ERR server is shutting down");
  // Database 4 is still held, so a GET that reached the guard would hang `run`. The immediate
  // refusal shows that the stop is checked before the guard is taken.
  EXPECT_EQ(run({"GET", "k"}), refused);
  EXPECT_EQ(run({"SELECT", "0"}), refused);
  EXPECT_EQ(run({"ADMIN.LIST"}), refused);
  EXPECT_EQ(run({"PING"}), RespValue::simple("PONG"));
  EXPECT_EQ(run({"SAUTH", "wrong"}), protocol::error_reply("ERR invalid secret"));

  exclusive.reset();
  // The ten seconds are an upper bound: `run_for` returns as soon as the context has no work left.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(running, protocol::ok_reply());
  EXPECT_TRUE(closed);
}

// A one-write request starts beside the writes under way; with none under
// way only when the next request is one too. The next request is parsed
// only when that decides.
TEST(MayOverlap, OneWritesBesideEachOther) {
  // `looks_ahead` states whether the callback must have been called, so a needless parse of the
  // next request fails a case even when the decision itself is right.
  struct Case {
    std::vector<std::string> request;
    bool writes_under_way;
    std::optional<std::vector<std::string>> next;  // none: no whole request yet
    bool overlaps;
    bool looks_ahead;
  };
  // With writes under way the first request alone decides. With none, SET followed by INCR
  // overlaps, while SET followed by GET or by nothing runs alone. HSET counts as one write with a
  // single field but not with two, and EXPIRE and VADD do not count although they change data.
  const std::vector<Case> cases = {
      {{"SET", "k", "v"}, true, std::nullopt, true, false},
      {{"set", "k", "v"}, false, std::vector<std::string>{"INCR", "n"}, true, true},
      {{"SET", "k", "v"}, false, std::vector<std::string>{"GET", "k"}, false, true},
      {{"SET", "k", "v"}, false, std::nullopt, false, true},
      {{"HSET", "h", "f", "v"}, true, std::nullopt, true, false},
      {{"HSET", "h", "f", "v", "g", "w"}, true, std::nullopt, false, false},
      {{"GET", "k"}, true, std::nullopt, false, false},
      {{"EXPIRE", "k", "1"}, true, std::nullopt, false, false},
      {{"VADD", "i", "1", "[1]"}, true, std::nullopt, false, false},
      {{"NOSUCH"}, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const PreparedRequest request = prepare_request(protocol::bulk_array_reply(c.request));
    std::optional<PreparedRequest> next;
    if (c.next) next = prepare_request(protocol::bulk_array_reply(*c.next));
    bool looked = false;
    // Stands in for the connection's parser: a null result means that no whole request has arrived
    // yet. The pointer refers to `next`, which outlives the call.
    auto look_ahead = [&]() -> const PreparedRequest* {
      looked = true;
      return next ? &*next : nullptr;
    };
    EXPECT_EQ(may_overlap(request, c.writes_under_way, look_ahead), c.overlaps) << c.request.front();
    EXPECT_EQ(looked, c.looks_ahead) << c.request.front();
  }
}

// The literal is split after `\x9f` because a hex escape takes in every hex digit that follows it,
// and the letter e is one.
TEST_F(ExecutorTest, NamesAreUpperCasedWithTheFullMapping) {
  log_in_as_server_admin();
  open_database(0);
  // "ß" maps to "SS": the echoed name is the upper-cased one.
  EXPECT_EQ(run({"stra\xc3\x9f" "e"}), protocol::error_reply("ERR unknown command 'STRASSE'"));
}

}  // namespace
}  // namespace nuvrakv::server
