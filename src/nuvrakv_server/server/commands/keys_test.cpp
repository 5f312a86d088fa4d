/*
 * Tests the commands that work on whole keys by calling their handlers directly against a database
 * opened by the command fixture. Strings are stored through handle_set, the other kinds through
 * the data store or as a raw record, because the tests turn on how the commands treat a name that
 * is no string. Most tests keep a table of arguments and expected replies and compare whole
 * RespValue objects, so reply type, order and error text all count. GoogleTest builds a new
 * fixture object for each test.
 */
#include "src/nuvrakv_server/server/commands/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "src/nuvrakv_server/server/commands/strings.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Args = std::vector<std::string>;

RespValue err(std::string text) { return protocol::error_reply(text); }
RespValue integer(std::int64_t n) { return RespValue::integer(n); }
RespValue names(const std::vector<std::string>& texts) { return protocol::bulk_array_reply(texts); }
// SCAN answers with two elements: the next cursor as a bulk string, then the page of names as a
// nested array.
RespValue scan_reply(std::string cursor, const std::vector<std::string>& page) {
  return RespValue::array({RespValue::bulk(std::move(cursor)), names(page)});
}
const RespValue ok = protocol::ok_reply();

class KeyCommands : public ::testing::Test {
 protected:
  KeyCommands() : db_(fixture_.open_database()) {}
  RespValue call(AsyncHandler handler, Args args) { return fixture_.call(handler, std::move(args)); }
  void set(std::string key, std::string value = "v") { ASSERT_EQ(call(handle_set, {key, value}), ok); }
  template <class T>
  void must(asio::awaitable<BackendResult<T>> operation) {
    // Runs the coroutine to its end, so the write is finished before the next statement. The
    // ASSERT returns from this helper only; the test itself goes on after a failure.
    auto done = testing::run(std::move(operation));
    ASSERT_TRUE(done) << done.error().text();
  }
  // One hash, list, set and stream named after their kind (plus `prefix`).
  void store_other_kinds(const std::string& prefix = "") {
    must(db_.hset(prefix + "hash", "f", "v"));
    must(db_.rpush(prefix + "list", {"e"}));
    must(db_.sadd(prefix + "set", {"m"}));
    // The stream consists of its meta record alone, inserted through a raw write; the tests using
    // it look at names and kinds, not at entries.
    must(testing::raw_backend(db_).write([&](backend::WriteTable& t) -> BackendResult<void> {
      return t.insert(backend::stream_meta_key(prefix + "stream"), "1:0:1:1:1-0:0-0");
    }));
  }

  // Must be declared before db_: members are initialised in declaration order, and db_ refers to a
  // database that fixture_ opens.
  testing::CommandFixture fixture_;
  DataStore& db_;
};

TEST_F(KeyCommands, DelRemovesEveryKindButStreamsAndCountsEachKeyOnce) {
  set("s");
  store_other_kinds();
  set("hash");  // a string beside the hash of the same name
  // The 4 are s, hash, list and set. The second s finds nothing left to delete, absent was never
  // there, the stream is passed over, and hash counts once although both a string and a hash go.
  EXPECT_EQ(call(handle_del, {"s", "s", "absent", "hash", "list", "set", "stream"}), integer(4));
  // With either of the two records left, TYPE would still answer "string" or "hash".
  EXPECT_EQ(call(handle_type, {"hash"}), RespValue::simple("none"));
  EXPECT_EQ(call(handle_type, {"list"}), RespValue::simple("none"));
  EXPECT_EQ(call(handle_type, {"set"}), RespValue::simple("none"));
  EXPECT_EQ(call(handle_type, {"stream"}), RespValue::simple("stream"));
  EXPECT_EQ(call(handle_keys, {}), names({"stream"}));
}

TEST_F(KeyCommands, OnlyStringKeysExistExpireAndHaveATtl) {
  set("s");
  store_other_kinds();
  // EXISTS counts mentions, not distinct keys: s named twice gives 2, where DEL would count it
  // once.
  EXPECT_EQ(call(handle_exists, {"s", "s", "absent", "hash", "list", "set", "stream"}), integer(2));
  for (const char* key : {"hash", "list", "set", "stream", "absent"}) {
    // The other kinds answer exactly like an absent key: 0 from EXPIRE and -2 from TTL.
    EXPECT_EQ(call(handle_expire, {key, "10"}), integer(0)) << key;
    EXPECT_EQ(call(handle_ttl, {key}), integer(-2)) << key;
  }
  EXPECT_EQ(call(handle_ttl, {"s"}), integer(-1));
  EXPECT_EQ(call(handle_expire, {"s", "10"}), integer(1));
  // Time passes between the two calls, so the remaining lifetime may already read as 9 seconds.
  const RespValue left = call(handle_ttl, {"s"});
  EXPECT_TRUE(left == integer(9) || left == integer(10));
}

TEST_F(KeyCommands, ExpireRefusesWhatIsNoLifetimeAndWritesNothing) {
  set("s");
  // The replies tell two failures apart: text that is no unsigned number, and a number too large
  // as a deadline. 18446744073709551 seconds make 18446744073709551000 ms, only 615 below the
  // unsigned 64-bit maximum, so adding the current time overflows.
  const std::vector<std::pair<std::string, RespValue>> cases = {
      {"-1", err("ERR value is not an integer or out of range")},
      {"abc", err("ERR value is not an integer or out of range")},
      {"", err("ERR value is not an integer or out of range")},
      {"18446744073709551615", err("ERR invalid expire time in 'expire' command")},
      // Fits once multiplied by 1000, not once added to the current time.
      {"18446744073709551", err("ERR invalid expire time in 'expire' command")},
  };
  for (const auto& [seconds, reply] : cases) {
    EXPECT_EQ(call(handle_expire, {"s", seconds}), reply) << seconds;
    // -1 means the key is still there without a deadline, so the refused call wrote nothing.
    EXPECT_EQ(call(handle_ttl, {"s"}), integer(-1)) << seconds;
  }
  // The lifetime is checked before the key is looked up; otherwise an absent key would answer 0.
  EXPECT_EQ(call(handle_expire, {"absent", "18446744073709551615"}),
            err("ERR invalid expire time in 'expire' command"));
}

TEST_F(KeyCommands, LazyExpiry) {
  set("now");
  // Zero is a valid lifetime: the call reports success and the key is gone at the next read.
  EXPECT_EQ(call(handle_expire, {"now", "0"}), integer(1));
  EXPECT_EQ(call(handle_get, {"now"}), RespValue::null_bulk());

  // Each key gets a lifetime of 1 ms, and the 5 ms sleep puts all three past it. Three keys are
  // needed because each checking command below uses one up.
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(call(handle_set, {key, "v", "PX", "1"}), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Listing and TYPE run no expiry check, so a passed key stays visible...
  EXPECT_EQ(call(handle_keys, {}), names({"a", "b", "c"}));
  EXPECT_EQ(call(handle_type, {"a"}), RespValue::simple("string"));
  // ...until a command that checks the deadline meets it.
  EXPECT_EQ(call(handle_exists, {"a"}), integer(0));
  // EXPIRE cannot revive a key whose deadline has passed; it answers 0 as for an absent one.
  EXPECT_EQ(call(handle_expire, {"b", "100"}), integer(0));
  EXPECT_EQ(call(handle_ttl, {"c"}), integer(-2));
  // EXISTS, EXPIRE and TTL have each met one passed key and removed it, so the listing, which
  // checks no deadline itself, is now empty.
  EXPECT_EQ(call(handle_keys, {}), names({}));
}

TEST_F(KeyCommands, TypeProbesStringFirst) {
  set("s");
  store_other_kinds();
  set("both");
  must(db_.hset("both", "f", "v"));
  must(db_.hset("a:b", "f", "v"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "string"}, {"hash", "hash"}, {"list", "list"}, {"set", "set"}, {"stream", "stream"},
      {"both", "string"}, {"absent", "none"},
      // The field "b:f" of a hash "a" is the field "f" of "a:b".
      {"a", "hash"},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(call(handle_type, {key}), RespValue::simple(kind)) << key;
}

TEST_F(KeyCommands, KeysListsStringsAndStreamNamesByPattern) {
  for (const char* key : {"user:1", "user:2", "cart:42", "mycart", "u?er", "a*b", "ab", "abc", ""}) set(key);
  // The prefix makes the stream "user:stream", so it has to match user:* although its record lies
  // apart from the strings of that prefix. The hash, list and set are there to show that they stay
  // unlisted.
  store_other_kinds("user:");
  // In record order: a stream is listed where its "X:" records lie.
  const std::vector<std::string> all = {"",       "user:stream", "a*b", "ab",     "abc",
                                        "cart:42", "mycart",      "u?er", "user:1", "user:2"};
  // Stars count at the edges of a pattern; `?` is an ordinary character and letter case matters. A
  // star only in the middle is literal, so a*b finds just the key a*b. With a star at an edge as
  // well, the inner one drops out: a*b* lists ab and abc but not a*b. An empty pattern matches
  // only the empty key, and further arguments are ignored.
  const std::vector<std::pair<Args, std::vector<std::string>>> cases = {
      {{}, all},
      {{"*"}, all},
      {{"**"}, all},
      {{""}, {""}},
      {{"user:*"}, {"user:stream", "user:1", "user:2"}},
      {{"*:42"}, {"cart:42"}},
      {{"*cart*"}, {"cart:42", "mycart"}},
      {{"u?er"}, {"u?er"}},
      {{"a*b"}, {"a*b"}},
      {{"a*b*"}, {"ab", "abc"}},
      {{"*a*b"}, {"ab"}},
      {{"USER:*"}, {}},
      {{"ab", "ignored"}, {"ab"}},
  };
  for (const auto& [args, listed] : cases) {
    EXPECT_EQ(call(handle_keys, args), names(listed)) << ::testing::PrintToString(args);
  }
}

TEST_F(KeyCommands, ScanPagesTheListing) {
  std::vector<std::string> all;
  for (int i = 0; i < 25; ++i) {
    // Padding to two digits makes record order equal to counting order; unpadded, k10 would come
    // before k2.
    all.push_back(fmt::format("k{:02}", i));
    set(all.back());
  }
  auto slice = [&](std::size_t first, std::size_t end) {
    return std::vector<std::string>(all.begin() + first, all.begin() + end);
  };
  // The cursor is a position in the listing: 10 returns entries 10 to 19 and the cursor 20, and 0
  // comes back once the end is reached. MATCH filters before paging, so k1* with COUNT 4 returns
  // k10 to k13 and the cursor 4. An unreadable COUNT leaves the page size at 10, the last COUNT
  // wins, and a huge one must not overflow when added to the cursor. A bad cursor is reported
  // before a bad option.
  const std::vector<std::pair<Args, RespValue>> cases = {
      {{"0"}, scan_reply("10", slice(0, 10))},
      {{"10"}, scan_reply("20", slice(10, 20))},
      {{"20"}, scan_reply("0", slice(20, 25))},
      {{"30"}, scan_reply("0", {})},
      {{"+5", "count", "3"}, scan_reply("8", slice(5, 8))},
      {{"0", "COUNT", "x"}, scan_reply("10", slice(0, 10))},
      {{"0", "FOO"}, scan_reply("10", slice(0, 10))},
      {{"1", "COUNT", "18446744073709551615"}, scan_reply("0", slice(1, 25))},
      {{"0", "MATCH", "k1*", "COUNT", "4"}, scan_reply("4", slice(10, 14))},
      {{"0", "MATCH", "COUNT"}, scan_reply("0", {})},
      {{"0", "COUNT", "5", "COUNT", "100"}, scan_reply("0", all)},
      {{"-1"}, err("ERR invalid cursor")},
      {{"abc", "COUNT"}, err("ERR invalid cursor")},
      {{""}, err("ERR invalid cursor")},
      {{"18446744073709551616"}, err("ERR invalid cursor")},
      {{"0", "COUNT"}, err("ERR syntax error")},
      {{"0", "MATCH"}, err("ERR syntax error")},
      {{"0", "TYPE"}, err("ERR syntax error")},
      // A COUNT of 0 would hand the client the same cursor forever.
      {{"0", "COUNT", "0"}, err("ERR syntax error")},
      {{"5", "COUNT", "00"}, err("ERR syntax error")},
  };
  for (const auto& [args, reply] : cases) EXPECT_EQ(call(handle_scan, args), reply) << ::testing::PrintToString(args);
}

TEST_F(KeyCommands, ScanByType) {
  set("s");
  store_other_kinds();
  must(db_.sadd("s", {"m"}));  // TYPE names it string: the bare record comes first
  // The set stored under "s" does not make the name appear twice or under "set"; it is listed
  // once, as a string.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"string", {"s"}}, {"STRING", {"s"}}, {"stream", {"stream"}},
      // Hash, list and set names are not listed, so TYPE finds none of them.
      {"hash", {}}, {"set", {}}, {"nonsense", {}},
      // The word is lower-cased: letters whose upper case is S or ST (long
      // s, its ligature) name no type.
      {"Stream", {"stream"}}, {"\u017Ftring", {}}, {"\uFB05ring", {}},
  };
  for (const auto& [type, listed] : cases) {
    EXPECT_EQ(call(handle_scan, {"0", "TYPE", type}), scan_reply("0", listed)) << type;
  }
}

TEST_F(KeyCommands, AnEmptyDatabase) {
  EXPECT_EQ(call(handle_keys, {"*"}), names({}));
  EXPECT_EQ(call(handle_scan, {"0"}), scan_reply("0", {}));
  EXPECT_EQ(call(handle_del, {"a"}), integer(0));
  EXPECT_EQ(call(handle_exists, {"a"}), integer(0));
  EXPECT_EQ(call(handle_ttl, {"a"}), integer(-2));
  EXPECT_EQ(call(handle_type, {"a"}), RespValue::simple("none"));
  store_other_kinds();
  // Of the four kinds just stored only the stream is listed, so a database holding just hashes,
  // lists and sets scans as empty.
  EXPECT_EQ(call(handle_scan, {"0"}), scan_reply("0", {"stream"}));
}

}  // namespace
}  // namespace nuvrakv::server
