/*
 * Runs the string command handlers against an open database and compares whole replies, errors
 * included. A test sends a command through `call`, then reads the key back with `get` or `ttl`,
 * because a right reply alone does not show what was stored or whether the deadline survived. The
 * key handlers (EXPIRE, TTL, DEL, TYPE) set up and observe state, while hash fields go straight to
 * the database. Tests reuse short key names such as `k` and count on starting without them.
 * Several depend on real time passing and on the order in which an expired key is touched.
 */
#include "src/nuvrakv_server/server/commands/strings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/nuvrakv_server/server/commands/keys.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;
using Args = std::vector<std::string>;

RespValue err(std::string text) { return protocol::error_reply(text); }
RespValue bulk(std::string text) { return RespValue::bulk(std::move(text)); }
RespValue integer(std::int64_t n) { return RespValue::integer(n); }
const RespValue ok = protocol::ok_reply();
const RespValue null = RespValue::null_bulk();
// The reply to a bad integer among the arguments. A stored value that is no integer gets another
// text, which names the key and quotes the value (see `Counters`).
const RespValue not_an_integer = err("ERR value is not an integer or out of range");
const RespValue syntax_error = err("ERR syntax error");
const RespValue overflow = err("ERR increment or decrement would overflow");

// GoogleTest builds a new object of this class for each test, so the constructor opens the
// database before any test body runs.
class StringCommands : public ::testing::Test {
 protected:
  StringCommands() { fixture_.open_database(); }
  // `args` holds only what follows the command name, so the key comes first.
  RespValue call(AsyncHandler handler, Args args) { return fixture_.call(handler, std::move(args)); }
  RespValue get(const std::string& key) { return call(handle_get, {key}); }
  RespValue ttl(const std::string& key) { return call(handle_ttl, {key}); }
  // TTL rounds the time left down, so a lifetime of n s reads n - 1 unless
  // it is read within its first millisecond.
  bool ttl_near(const std::string& key, std::int64_t seconds) {
    // Read once and compared twice: two separate reads could fall on either side of a second
    // boundary. A test held up for more than a second between write and check fails here.
    const RespValue left = ttl(key);
    return left == integer(seconds) || left == integer(seconds - 1);
  }
  // The assertion needs a function returning void, and on failure it leaves only this helper, so
  // the calling test runs on.
  void store_hash_field(std::string key, std::string field, std::string value) {
    ASSERT_TRUE(testing::run(fixture_.database->hset(std::move(key), std::move(field), std::move(value))));
  }
  // Reads the field past the command layer, so a test can show that a command on the bare key left
  // the hash alone.
  std::optional<std::string> hash_field(std::string key, std::string field) {
    return testing::run(fixture_.database->hget(std::move(key), std::move(field))).value();
  }

  testing::CommandFixture fixture_;
};

// The first bad word decides the error. In NX FOO EX abc, FOO is met first and gives a syntax
// error; in EX abc FOO, the bad number is met first. The word after EX is taken as its value even
// when it is an option name, so EX NX is a bad integer.
TEST_F(StringCommands, SetReadsItsOptionWordsLeftToRightAndStoresNothingItRefuses) {
  struct Case {
    Args options;
    RespValue reply;
  };
  // 18446744073709551 seconds is 18446744073709551000 ms, only 616 short of 2^64, and is refused
  // like 2^64 - 1 itself. NX with XX is no syntax error: the key is present, so NX fails and the
  // reply is null.
  const std::vector<Case> cases = {
      {{"ex", "10"}, ok},
      {{"PX", "5000", "EX", "7"}, ok},
      {{"EX"}, syntax_error},
      {{"EX", "10", "PX"}, syntax_error},
      {{"KEEPTTL"}, syntax_error},
      {{"AB"}, syntax_error},
      {{"GET"}, syntax_error},
      {{"NX", "FOO", "EX", "abc"}, syntax_error},
      {{"EX", "abc"}, not_an_integer},
      {{"EX", "-5"}, not_an_integer},
      {{"EX", "1.5"}, not_an_integer},
      {{"EX", "NX"}, not_an_integer},
      {{"EX", "5", "PX", "abc"}, not_an_integer},
      {{"EX", "abc", "FOO"}, not_an_integer},
      {{"EX", "-1"}, not_an_integer},
      {{"EX", "18446744073709551615"}, err("ERR invalid expire time in 'set' command")},
      {{"EX", "18446744073709551"}, err("ERR invalid expire time in 'set' command")},
      {{"PX", "18446744073709551615"}, err("ERR invalid expire time in 'set' command")},
      {{"NX", "XX"}, null},
  };
  for (const auto& [options, reply] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    // Resets the value and also drops the lifetime that an accepted row before this one left on
    // the key.
    ASSERT_EQ(call(handle_set, {"k", "old"}), ok);
    Args args = {"k", "new"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(call(handle_set, args), reply);
    // Only OK may change the value; an error and the null of a failed condition must both leave
    // the old one.
    EXPECT_EQ(get("k"), reply == ok ? bulk("new") : bulk("old"));
  }
}

TEST_F(StringCommands, SetLifetimes) {
  EXPECT_EQ(call(handle_set, {"plain", "v"}), ok);
  EXPECT_EQ(ttl("plain"), integer(-1));
  EXPECT_EQ(call(handle_set, {"seconds", "v", "EX", "100"}), ok);
  EXPECT_TRUE(ttl_near("seconds", 100));
  // The last EX or PX wins.
  EXPECT_EQ(call(handle_set, {"last", "v", "EX", "100", "PX", "20500"}), ok);
  // 20500 ms reads as 20 or 19. Had the earlier EX won, it would read 100 or 99.
  EXPECT_TRUE(ttl_near("last", 20));
  // PX keeps its milliseconds: 999 ms is not rounded down to a deadline of now.
  EXPECT_EQ(call(handle_set, {"millis", "v", "PX", "999"}), ok);
  EXPECT_EQ(get("millis"), bulk("v"));
  // A zero lifetime is accepted with OK, unlike a negative one, but the key is gone by the next
  // read.
  EXPECT_EQ(call(handle_set, {"zero", "v", "EX", "0"}), ok);
  EXPECT_EQ(get("zero"), null);
  // A SET without a lifetime drops the old deadline.
  EXPECT_EQ(call(handle_set, {"seconds", "w"}), ok);
  EXPECT_EQ(ttl("seconds"), integer(-1));
}

TEST_F(StringCommands, ShortLifetimesEndAtTheNextRead) {
  EXPECT_EQ(call(handle_set, {"px", "v", "PX", "40"}), ok);
  EXPECT_EQ(call(handle_setex, {"ex", "1", "v"}), ok);
  // 60 ms is past the 40 ms of PX and well short of the one second of SETEX, so one sleep also
  // tells the two units apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(get("px"), null);
  EXPECT_EQ(get("ex"), bulk("v"));
}

TEST_F(StringCommands, SetConditions) {
  EXPECT_EQ(call(handle_set, {"k", "a", "XX"}), null);
  EXPECT_EQ(get("k"), null);
  EXPECT_EQ(call(handle_set, {"k", "a", "nx"}), ok);
  EXPECT_EQ(call(handle_set, {"k", "b", "NX"}), null);
  EXPECT_EQ(call(handle_set, {"k", "c", "XX", "EX", "50"}), ok);
  EXPECT_EQ(get("k"), bulk("c"));
  EXPECT_EQ(call(handle_set, {"k", "d", "NX", "XX"}), null);
  EXPECT_EQ(get("k"), bulk("c"));

  // NX finds a key past its deadline gone; SETNX runs no expiry check.
  EXPECT_EQ(call(handle_set, {"e", "old", "PX", "1"}), ok);
  EXPECT_EQ(call(handle_set, {"f", "old", "PX", "1"}), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Nothing may read `f` before this line: a GET would find it expired and the SETNX would then
  // succeed.
  EXPECT_EQ(call(handle_setnx, {"f", "new"}), integer(0));
  EXPECT_EQ(call(handle_set, {"e", "new", "NX"}), ok);
  EXPECT_EQ(get("e"), bulk("new"));
  // The new value must not inherit the deadline that ended the old one.
  EXPECT_EQ(ttl("e"), integer(-1));
}

TEST_F(StringCommands, SetexAndSetnx) {
  const std::vector<std::pair<Args, RespValue>> cases = {
      {{"k", "-1", "v"}, not_an_integer},
      {{"k", "abc", "v"}, not_an_integer},
      {{"k", "", "v"}, not_an_integer},
      {{"k", "18446744073709551615", "v"}, err("ERR invalid expire time in 'setex' command")},
      {{"k", "18446744073709551", "v"}, err("ERR invalid expire time in 'setex' command")},
  };
  for (const auto& [args, reply] : cases) EXPECT_EQ(call(handle_setex, args), reply) << args[1];
  // Checked once for all the refused rows, so it has to come before the first SETEX that succeeds.
  EXPECT_EQ(get("k"), null);
  EXPECT_EQ(call(handle_setex, {"k", "0", "v"}), ok);
  EXPECT_EQ(get("k"), null);
  EXPECT_EQ(call(handle_setex, {"k", "30", "v"}), ok);
  EXPECT_TRUE(ttl_near("k", 30));

  EXPECT_EQ(call(handle_setnx, {"k", "w"}), integer(0));
  EXPECT_TRUE(ttl_near("k", 30)) << "SETNX leaves a present key's deadline alone";
  EXPECT_EQ(call(handle_setnx, {"n", ""}), integer(1));
  EXPECT_EQ(get("n"), bulk(""));
}

TEST_F(StringCommands, GetsetAndAppend) {
  EXPECT_EQ(call(handle_getset, {"k", "one"}), null);
  EXPECT_EQ(call(handle_expire, {"k", "100"}), integer(1));
  EXPECT_EQ(call(handle_getset, {"k", "two"}), bulk("one"));
  // GETSET stores like a plain SET: the 100 s deadline set above is gone.
  EXPECT_EQ(ttl("k"), integer(-1));

  // Appending nothing to an absent key still creates it, with an empty value.
  EXPECT_EQ(call(handle_append, {"a", ""}), integer(0));
  EXPECT_EQ(get("a"), bulk("")) << "an empty value is a value";
  EXPECT_EQ(call(handle_append, {"a", "h"}), integer(1));
  // The character is two bytes long, so 1 + 2 gives 3.
  EXPECT_EQ(call(handle_append, {"a", "\xc3\xa9"}), integer(3)) << "lengths count bytes";
  EXPECT_EQ(call(handle_expire, {"a", "100"}), integer(1));
  EXPECT_EQ(call(handle_append, {"a", "!"}), integer(4));
  EXPECT_EQ(ttl("a"), integer(-1));
  EXPECT_EQ(call(handle_strlen, {"a"}), integer(4));
  EXPECT_EQ(call(handle_strlen, {"absent"}), integer(0));
}

TEST_F(StringCommands, GetrangeClampsAndRepliesRawBytesOfACutCharacter) {
  ASSERT_EQ(call(handle_set, {"k", "Hello"}), ok);
  ASSERT_EQ(call(handle_set, {"u", "a\xc3\xa9z"}), ok);
  const RespValue empty = bulk("");
  // One byte of a two-byte character is not valid text, so the reply is expected as raw bytes
  // rather than as a string.
  const RespValue lead_byte = protocol::BulkBytes{std::vector<std::uint8_t>{0xc3}};
  // Both ends are inclusive, and negative ones count from the end: in the five bytes of Hello, -3
  // is offset 2. An end of -100 clamps to 0 and still yields H, whereas a start past the end or
  // after the stop yields an empty value. In `u`, offsets 1 and 2 are the two halves of one
  // character: 1 to 2 is text, 1 to 1 is the lone byte c3.
  const std::vector<std::pair<Args, RespValue>> cases = {
      {{"k", "0", "-1"}, bulk("Hello")},
      {{"k", "1", "3"}, bulk("ell")},
      {{"k", "-3", "-1"}, bulk("llo")},
      {{"k", "0", "-100"}, bulk("H")},
      {{"k", "-100", "2"}, bulk("Hel")},
      {{"k", "2", "100"}, bulk("llo")},
      {{"k", "10", "20"}, empty},
      {{"k", "3", "1"}, empty},
      {{"k", "-9223372036854775808", "9223372036854775807"}, bulk("Hello")},
      {{"k", "+1", "+1"}, bulk("e")},
      {{"absent", "0", "-1"}, empty},
      {{"u", "1", "2"}, bulk("\xc3\xa9")},
      {{"u", "1", "1"}, lead_byte},
      {{"u", "2", "3"}, protocol::BulkBytes{std::vector<std::uint8_t>{0xa9, 'z'}}},
      {{"k", "a", "1"}, not_an_integer},
      {{"k", "0", "1.0"}, not_an_integer},
      {{"k", "0", ""}, not_an_integer},
  };
  for (const auto& [args, reply] : cases) {
    EXPECT_EQ(call(handle_getrange, args), reply) << args[0] << " " << args[1] << " " << args[2];
  }
}

TEST_F(StringCommands, Counters) {
  struct Case {
    AsyncHandler handler;
    std::optional<std::string> stored;  // before the command
    Args extra;
    RespValue reply;
    std::optional<std::string> after;  // absent: as stored
  };
  // Stored numbers may carry a plus sign or leading zeros, and the result is written back without
  // them: 007 becomes 8. An absent key counts from 0, but an empty value is an error. DECRBY by
  // -9223372036854775808 overflows from 0, since 0 + 2^63 is one above the largest value, while
  // INCRBY by the same amount just fits.
  const std::vector<Case> cases = {
      {handle_incr, std::nullopt, {}, integer(1), "1"},
      {handle_decr, std::nullopt, {}, integer(-1), "-1"},
      {handle_incr, "+7", {}, integer(8), "8"},
      {handle_incr, "007", {}, integer(8), "8"},
      {handle_incrby, "1", {"+5"}, integer(6), "6"},
      {handle_incrby, "0", {"-9223372036854775808"}, integer(INT64_MIN), "-9223372036854775808"},
      {handle_decrby, "10", {"-5"}, integer(15), "15"},
      {handle_incr, "abc", {}, err("ERR invalid integer value for key 'c': 'abc'"), std::nullopt},
      {handle_incr, "", {}, err("ERR invalid integer value for key 'c': ''"), std::nullopt},
      {handle_incr, " 1", {}, err("ERR invalid integer value for key 'c': ' 1'"), std::nullopt},
      {handle_incr, "9223372036854775807", {}, overflow, std::nullopt},
      {handle_decr, "-9223372036854775808", {}, overflow, std::nullopt},
      {handle_incrby, "-1", {"-9223372036854775808"}, overflow, std::nullopt},
      {handle_decrby, "0", {"-9223372036854775808"}, overflow, std::nullopt},
      {handle_decrby, std::nullopt, {"-9223372036854775808"}, overflow, std::nullopt},
      {handle_incrby, "1", {"5x"}, not_an_integer, std::nullopt},
      {handle_incrby, "1", {""}, not_an_integer, std::nullopt},
      {handle_decrby, "1", {"9223372036854775808"}, not_an_integer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>") + " " + ::testing::PrintToString(c.extra));
    // Only the reply's type is checked, as the count differs between rows: the key may or may not
    // exist.
    ASSERT_EQ(call(handle_del, {"c"}).is<protocol::Integer>(), true);
    if (c.stored) {
      ASSERT_EQ(call(handle_set, {"c", *c.stored}), ok);
    }
    Args args = {"c"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(call(c.handler, args), c.reply);
    // With neither `after` nor `stored` given, the key must still be absent: a refused counter
    // does not create it.
    const std::optional<std::string> after = c.after ? c.after : c.stored;
    EXPECT_EQ(get("c"), after ? bulk(*after) : null);
  }
}

TEST_F(StringCommands, CountersDropTheDeadlineAndRestartAfterIt) {
  ASSERT_EQ(call(handle_set, {"c", "5", "EX", "100"}), ok);
  EXPECT_EQ(call(handle_incr, {"c"}), integer(6));
  EXPECT_EQ(ttl("c"), integer(-1));
  ASSERT_EQ(call(handle_set, {"d", "5", "PX", "1"}), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The expired 5 counts as absent, so the result is 1 and not 6.
  EXPECT_EQ(call(handle_incr, {"d"}), integer(1));
}

TEST_F(StringCommands, MgetAndMset) {
  // `b` has no value, and the request is refused before the complete pair for `a` is written.
  EXPECT_EQ(call(handle_mset, {"a", "1", "b"}), err("ERR wrong number of arguments for 'TEST' command"));
  EXPECT_EQ(get("a"), null);
  EXPECT_EQ(call(handle_mset, {"a", "1", "a", "2", "b", ""}), ok);
  // The later pair for `a` won. Replies follow the order of the arguments, with a repeated key
  // answered twice.
  EXPECT_EQ(call(handle_mget, {"a", "b", "absent", "a"}), RespValue::array({bulk("2"), bulk(""), null, bulk("2")}));

  // MSET keeps a deadline, SET drops it.
  ASSERT_EQ(call(handle_expire, {"a", "100"}), integer(1));
  EXPECT_EQ(call(handle_mset, {"a", "3"}), ok);
  EXPECT_TRUE(ttl_near("a", 100));
  EXPECT_EQ(call(handle_set, {"a", "4"}), ok);
  EXPECT_EQ(ttl("a"), integer(-1));

  // MGET runs no expiry check; GET does.
  ASSERT_EQ(call(handle_set, {"gone", "v", "PX", "1"}), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(call(handle_mget, {"gone"}), RespValue::array({bulk("v")}));
  // This GET removes the expired key, which is why the same MGET gives the value before it and
  // null after.
  EXPECT_EQ(get("gone"), null);
  EXPECT_EQ(call(handle_mget, {"gone"}), RespValue::array({null}));
}

TEST_F(StringCommands, OtherKindsReadAsAbsent) {
  store_hash_field("h", "f", "v");
  EXPECT_EQ(get("h"), null);
  EXPECT_EQ(call(handle_mget, {"h"}), RespValue::array({null}));
  // INCR starts from 0 and writes a bare record beside the hash. TYPE then says string, though the
  // field is still stored.
  EXPECT_EQ(call(handle_incr, {"h"}), integer(1));
  EXPECT_EQ(call(handle_type, {"h"}), RespValue::simple("string"));
  EXPECT_EQ(hash_field("h", "f"), "v");
}

// A key that begins with a record prefix would reach another key's records:
// SET "TTL:x" would rewrite x's deadline, DEL "H:k:f" delete a field of k.
TEST_F(StringCommands, KeysWithARecordPrefixAreRefusedWhole) {
  ASSERT_EQ(call(handle_set, {"x", "v", "EX", "100"}), ok);
  store_hash_field("k", "f", "v");
  const RespValue reserved = err("ERR key uses a reserved prefix");
  // Some rows carry a second fault, such as the option BAD or the lifetime abc, and must still get
  // the prefix error: keys are checked before other arguments. MGET, MSET and DEL put the reserved
  // key after a good one, so every key has to be checked before the first is acted on.
  const std::vector<std::pair<AsyncHandler, Args>> cases = {
      {handle_get, {"TTL:x"}},
      {handle_set, {"TTL:x", "1"}},
      {handle_set, {"TTL:x", "1", "BAD"}},
      {handle_setnx, {"H:k:f", "v"}},
      {handle_setex, {"S:s", "abc", "v"}},
      {handle_getset, {"L:l:_meta", "0:9"}},
      {handle_append, {"TTL:x", "0"}},
      {handle_strlen, {"X:s:_meta"}},
      {handle_getrange, {"XG:s:g", "a", "b"}},
      {handle_mget, {"x", "XC:s:g:c"}},
      {handle_mset, {"y", "1", "XP:s:g:1-1", "2"}},
      {handle_incr, {"TTL:x"}},
      {handle_decr, {"TTL:x"}},
      {handle_incrby, {"TTL:x", "1"}},
      {handle_decrby, {"TTL:x", "x"}},
      {handle_del, {"x", "H:k:f"}},
      {handle_exists, {"TTL:x"}},
      {handle_expire, {"TTL:x", "1"}},
      {handle_ttl, {"TTL:x"}},
      {handle_type, {"H:k:f"}},
  };
  for (const auto& [handler, args] : cases) EXPECT_EQ(call(handler, args), reserved) << args[0];
  EXPECT_EQ(get("y"), null) << "MSET wrote part of a refused request";
  // Also shows that the refused DEL, which listed `x` first, deleted nothing.
  EXPECT_EQ(get("x"), bulk("v"));
  EXPECT_TRUE(ttl_near("x", 100));
  EXPECT_EQ(hash_field("k", "f"), "v");
}

TEST_F(StringCommands, LongValuesRoundTrip) {
  const std::string mebibyte(1 << 20, 'v');
  EXPECT_EQ(call(handle_set, {"big", mebibyte}), ok);
  EXPECT_EQ(get("big"), bulk(mebibyte));
  EXPECT_EQ(call(handle_append, {"big", "!"}), integer((1 << 20) + 1));
  // The value is now 1048577 bytes long, so -2 is offset 1048575, the last v.
  EXPECT_EQ(call(handle_getrange, {"big", "-2", "-1"}), bulk("v!"));
}

}  // namespace
}  // namespace nuvrakv::server
