/*
 * Checks the hash handlers by calling them directly against a real store, without the executor and
 * its arity check. Most tests are tables of handler, arguments and expected reply; the steps run
 * in order on one database, so a row often relies on what earlier rows stored. Where a command is
 * refused, a later read shows that nothing was written. Damaged values are planted as raw records,
 * since the handlers themselves cannot produce them.
 */
#include "src/nuvrakv_server/server/commands/hashes.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/testing/command_steps.h"

namespace nuvrakv::server {
namespace {

using namespace nuvrakv::testing;
using protocol::RespValue;

class HashCommands : public DataCommandTest {
 protected:
  // A field whose stored text is no cipher text, as a damaged file would hold.
  void store_undecipherable(std::string key, std::string field) {
    // The record sits under the field's normal key, so listing and counting find it; only reading
    // its value fails.
    ASSERT_TRUE(put_raw_record(database(), backend::hash_field_key(key, field), "not-a-cipher-text"));
  }
};

// Follows one hash from absent to absent. HSET counts new fields only, so "f 1 f 2" replies 1 and
// keeps 2. HSETNX ignores the extra y and z. HDEL counts f once although it is named twice, and
// removing the remaining g, n and empty ends the hash, so the last rows see what the first ones
// saw.
TEST_F(HashCommands, WritesCountNewFieldsAndKeepTheLastValue) {
  expect_steps({
      {handle_hlen, {"h"}, integer(0)},
      {handle_hgetall, {"h"}, array({})},
      {handle_hmget, {"h", "a", "b"}, array({null_bulk, null_bulk})},
      {handle_hset, {"h", "f", "1", "f", "2"}, integer(1)},
      {handle_hget, {"h", "f"}, bulk("2")},
      {handle_hset, {"h", "f", "3", "g", "4"}, integer(1)},
      {handle_hmset, {"h", "f", "5", "f", "6"}, ok},
      {handle_hget, {"h", "f"}, bulk("6")},
      {handle_hsetnx, {"h", "n", "x", "y", "z"}, integer(1)},
      {handle_hsetnx, {"h", "n", "w"}, integer(0)},
      {handle_hget, {"h", "n"}, bulk("x")},
      {handle_hset, {"h", "empty", ""}, integer(1)},
      {handle_hget, {"h", "empty"}, bulk("")},
      {handle_hget, {"h", "missing"}, null_bulk},
      {handle_hexists, {"h", "empty"}, integer(1)},
      {handle_hexists, {"h", "missing"}, integer(0)},
      {handle_hmget, {"h", "f", "missing", "f"}, array({bulk("6"), null_bulk, bulk("6")})},
      {handle_hdel, {"h", "f", "f", "missing"}, integer(1)},
      {handle_hdel, {"h", "g", "n", "empty"}, integer(3)},
      {handle_hlen, {"h"}, integer(0)},
      {handle_hkeys, {"h"}, array({})},
  });
}

// The first case has a whole pair followed by a lone field, the second a field without any value.
// The error names TEST because the handlers are called directly, under the fixture's command name.
TEST_F(HashCommands, HsetAndHmsetNeedWholePairs) {
  // The executor's arity check lets two arguments through; a pair must be whole.
  for (auto handler : {handle_hset, handle_hmset}) {
    expect_steps({
        {handler, {"h", "f", "v", "g"}, err("ERR wrong number of arguments for 'TEST' command")},
        {handler, {"h", "f"}, err("ERR wrong number of arguments for 'TEST' command")},
    });
  }
  // The count is checked before the first write, so even the complete pair "f v" was not stored.
  EXPECT_EQ(call(handle_hlen, {"h"}), integer(0));
}

// A missing field counts as 0, so n goes 5, -2, 1. 9223372036854775808 is one above the signed
// 64-bit maximum and fails as an argument, while adding 1 to a stored maximum fails as overflow
// and leaves the value alone. Maximum plus minimum is -1 and fits. A stored text is read as
// strictly as the argument: " 1" with its leading space is refused.
TEST_F(HashCommands, HincrbyParsesStrictlyAndRefusesOverflowWithoutWriting) {
  expect_steps({
      {handle_hincrby, {"h", "n", "5"}, integer(5)},
      {handle_hincrby, {"h", "n", "-7"}, integer(-2)},
      {handle_hget, {"h", "n"}, bulk("-2")},
      {handle_hincrby, {"h", "n", "+3"}, integer(1)},
      {handle_hincrby, {"h", "n", "abc"}, not_an_integer},
      {handle_hincrby, {"h", "n", "+"}, not_an_integer},
      {handle_hincrby, {"h", "n", ""}, not_an_integer},
      {handle_hincrby, {"h", "n", " 1"}, not_an_integer},
      {handle_hincrby, {"h", "n", "9223372036854775808"}, not_an_integer},
      {handle_hset, {"h", "max", "9223372036854775807"}, integer(1)},
      {handle_hincrby, {"h", "max", "1"}, err("ERR increment or decrement would overflow")},
      {handle_hget, {"h", "max"}, bulk("9223372036854775807")},
      {handle_hincrby, {"h", "max", "-9223372036854775808"}, integer(-1)},
      {handle_hset, {"h", "min", "-9223372036854775808"}, integer(1)},
      {handle_hincrby, {"h", "min", "-1"}, err("ERR increment or decrement would overflow")},
      {handle_hget, {"h", "min"}, bulk("-9223372036854775808")},
      {handle_hset, {"h", "s", "x"}, integer(1)},
      {handle_hincrby, {"h", "s", "1"}, err("ERR invalid integer value for key 'h:s': 'x'")},
      {handle_hset, {"h", "s", " 1"}, integer(0)},
      {handle_hincrby, {"h", "s", "1"}, err("ERR invalid integer value for key 'h:s': ' 1'")},
      {handle_hget, {"h", "s"}, bulk(" 1")},
  });
}

// Fields are compared as bytes, not as numbers: 10 comes before 9 because '1' is less than '9',
// and capitals come before small letters. Values follow the order of their fields. Field y of hash
// a:b has the same record key as field b:y of hash a, so a shows two fields and can read the value
// 2.
TEST_F(HashCommands, FieldsListInByteOrderAndTheColonIsNotEscaped) {
  expect_steps({
      {handle_hmset, {"h", "b", "1", "B", "2", "10", "3", "9", "4"}, ok},
      {handle_hkeys, {"h"}, bulks({"10", "9", "B", "b"})},
      {handle_hvals, {"h"}, bulks({"3", "4", "2", "1"})},
      {handle_hgetall, {"h"}, bulks({"10", "3", "9", "4", "B", "2", "b", "1"})},
      // The hash a:b lies under the prefix of the hash a.
      {handle_hset, {"a", "x", "1"}, integer(1)},
      {handle_hset, {"a:b", "y", "2"}, integer(1)},
      {handle_hlen, {"a"}, integer(2)},
      {handle_hkeys, {"a"}, bulks({"b:y", "x"})},
      {handle_hlen, {"a:b"}, integer(1)},
      {handle_hget, {"a", "b:y"}, bulk("2")},
  });
}

TEST_F(HashCommands, HscanPagesByPositionAmongTheMatchingFields) {
  std::vector<std::string> hset = {"h"};
  std::vector<std::string> fields, pairs;
  for (int i = 0; i < 25; ++i) {
    // Zero padding makes byte order equal numeric order; without it f2 would sort after f19 and
    // the expected pages would not be simple ranges.
    const std::string field = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    fields.push_back(field);
    // The same items go into the HSET arguments, after the key, and into the list from which the
    // expected pages are cut.
    for (auto* list : {&hset, &pairs}) {
      list->push_back(field);
      list->push_back("v" + std::to_string(i));
    }
  }
  ASSERT_EQ(call(handle_hset, hset), integer(25));
  // first and end count pairs, but the list holds two items per pair, hence the doubling: pairs 3
  // to 6 are items 6 up to, not including, 12.
  auto page = [&](std::string cursor, std::size_t first, std::size_t end) {
    return array({bulk(std::move(cursor)),
                  bulks(std::vector<std::string>(pairs.begin() + 2 * first, pairs.begin() + 2 * end))});
  };
  // The default page is 10, so 25 fields take three calls. A COUNT that is no number falls back to
  // 10, even after a valid COUNT 2. The largest COUNT from cursor 1 must end at 25 and not wrap
  // around. In "MATCH COUNT" the second word is the pattern, which matches no field. Cursor
  // 18446744073709551616 is one more than 64 bits can hold.
  expect_steps({
      {handle_hscan, {"h", "0"}, page("10", 0, 10)},
      {handle_hscan, {"h", "10"}, page("20", 10, 20)},
      {handle_hscan, {"h", "20"}, page("0", 20, 25)},
      {handle_hscan, {"h", "25"}, page("0", 25, 25)},
      {handle_hscan, {"h", "1000"}, page("0", 25, 25)},
      {handle_hscan, {"h", "+3", "count", "3"}, page("6", 3, 6)},
      {handle_hscan, {"h", "0", "COUNT", "abc"}, page("10", 0, 10)},
      {handle_hscan, {"h", "0", "COUNT", "2", "COUNT", "x"}, page("10", 0, 10)},
      {handle_hscan, {"h", "0", "FOO", "3"}, page("10", 0, 10)},
      {handle_hscan, {"h", "1", "COUNT", "18446744073709551615"}, page("0", 1, 25)},
      {handle_hscan, {"h", "0", "MATCH", "f2*"}, page("0", 20, 25)},
      {handle_hscan, {"h", "1", "MATCH", "*4", "COUNT", "1"}, array({bulk("2"), bulks({"f14", "v14"})})},
      {handle_hscan, {"h", "0", "MATCH", "COUNT"}, page("0", 0, 0)},
      {handle_hscan, {"missing", "0"}, page("0", 0, 0)},
      // A COUNT of 0 would hand the client the same cursor forever.
      {handle_hscan, {"h", "0", "COUNT", "0"}, syntax_error},
      {handle_hscan, {"h", "5", "COUNT", "+0"}, syntax_error},
      {handle_hscan, {"h", "0", "MATCH"}, syntax_error},
      {handle_hscan, {"h", "0", "COUNT"}, syntax_error},
      {handle_hscan, {"h", "-1"}, err("ERR invalid cursor")},
      {handle_hscan, {"h", "abc"}, err("ERR invalid cursor")},
      {handle_hscan, {"h", ""}, err("ERR invalid cursor")},
      {handle_hscan, {"h", "18446744073709551616"}, err("ERR invalid cursor")},
  });
}

TEST_F(HashCommands, AValueThatDoesNotDecipherFailsOnlyTheCommandsThatReturnIt) {
  ASSERT_EQ(call(handle_hset, {"h", "a", "1"}), integer(1));
  store_undecipherable("h", "z");
  // This reply is the expected value for the failing commands below, so they must all give the
  // same error without its text being fixed here.
  const RespValue reply = call(handle_hgetall, {"h"});
  ASSERT_TRUE(reply.is<protocol::Error>());
  EXPECT_TRUE(reply.get_if<protocol::Error>()->text.starts_with("ERR "));
  // HSCAN fails although MATCH leaves only the good field, because every value is read before the
  // filter. HMGET fails as a whole for its one bad field. The last four rows succeed, since none
  // of them needs the value of z.
  expect_steps({
      {handle_hvals, {"h"}, reply},
      {handle_hscan, {"h", "0", "MATCH", "a"}, reply},
      {handle_hget, {"h", "z"}, reply},
      {handle_hmget, {"h", "a", "z"}, reply},
      {handle_hincrby, {"h", "z", "1"}, reply},
      {handle_hget, {"h", "a"}, bulk("1")},
      {handle_hkeys, {"h"}, bulks({"a", "z"})},
      {handle_hlen, {"h"}, integer(2)},
      {handle_hexists, {"h", "z"}, integer(1)},
  });
}

// HINCRBY gets a bad number and HSCAN a bad cursor, yet both must report the key: the prefix check
// comes before parsing. "S:" shows that the prefix alone, with no name after it, is already
// refused.
TEST_F(HashCommands, KeysWithARecordPrefixAreRefusedBeforeAnythingElse) {
  for (const std::string key : {"TTL:k", "H:k", "S:", "L:k:_meta", "X:s", "XG:s", "XC:s", "XP:s"}) {
    expect_steps({
        {handle_hset, {key, "f", "v"}, reserved_prefix},
        {handle_hmset, {key, "f", "v"}, reserved_prefix},
        {handle_hsetnx, {key, "f", "v"}, reserved_prefix},
        {handle_hincrby, {key, "f", "abc"}, reserved_prefix},
        {handle_hdel, {key, "f"}, reserved_prefix},
        {handle_hget, {key, "f"}, reserved_prefix},
        {handle_hmget, {key, "f"}, reserved_prefix},
        {handle_hexists, {key, "f"}, reserved_prefix},
        {handle_hlen, {key}, reserved_prefix},
        {handle_hkeys, {key}, reserved_prefix},
        {handle_hvals, {key}, reserved_prefix},
        {handle_hgetall, {key}, reserved_prefix},
        {handle_hscan, {key, "abc"}, reserved_prefix},
    });
  }
  // Lower case and other near misses are ordinary names.
  for (const std::string key : {"h:k", "ttl:k", "X", "XA:s", "TTL"}) {
    // The check is case-sensitive and needs the colon, so X and TTL alone pass. Each key is new,
    // so each HSET adds one field.
    EXPECT_EQ(call(handle_hset, {key, "f", "v"}), integer(1)) << key;
  }
}

}  // namespace
}  // namespace nuvrakv::server
