/*
 * Tests the list commands through their handlers, mostly as tables of steps that run in order on
 * one database, so a row relies on what the rows before it left behind. Some tests also read or
 * plant the stored bounds record of a list, to pin down what the replies alone do not show: that
 * an emptied list leaves no record and where positions start.
 */
#include "src/nuvrakv_server/server/commands/lists.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/testing/command_steps.h"

namespace nuvrakv::server {
namespace {

using namespace nuvrakv::testing;
using protocol::RespValue;

class ListCommands : public DataCommandTest {
 protected:
  RespValue range(const std::string& key) { return call(handle_lrange, {key, "0", "-1"}); }
  // The stored text of a record, as the backend keeps it.
  std::optional<std::string> record(std::string key) { return raw_record(database(), key); }
  // Puts text in place that no command would write, for the test of unusable bounds.
  void store_record(std::string key, std::string value) { ASSERT_TRUE(put_raw_record(database(), key, value)); }
};

TEST_F(ListCommands, PushesAndPopsAtBothEnds) {
  // LPUSH adds its elements one after another at the left, so a b c reads back as c b a. A pop
  // lists elements in the order taken: RPOP k 2 on a b c gives c, then b. The empty string is an
  // ordinary element and distinct from the final null.
  expect_steps({
      {handle_lpush, {"k", "a", "b", "c"}, integer(3)},
      {handle_lrange, {"k", "0", "-1"}, bulks({"c", "b", "a"})},
      {handle_lpop, {"k", "3"}, bulks({"c", "b", "a"})},
      {handle_llen, {"k"}, integer(0)},
      {handle_rpush, {"k", "a", "b", "c"}, integer(3)},
      {handle_rpop, {"k", "2"}, bulks({"c", "b"})},
      {handle_lrange, {"k", "0", "-1"}, bulks({"a"})},
      {handle_rpush, {"k", "", "d"}, integer(3)},
      {handle_lpop, {"k"}, bulk("a")},
      {handle_lpop, {"k", "1"}, bulks({""})},
      {handle_rpop, {"k"}, bulk("d")},
      {handle_rpop, {"k"}, null_bulk},
  });
}

TEST_F(ListCommands, PopCountRule) {
  ASSERT_EQ(call(handle_rpush, {"k", "a", "b", "c", "d", "e"}), integer(5));
  // The rows consume a b c d e step by step. Count 0 answers null and takes nothing, as the next
  // pop still yields a. "-1", "abc" and "" are no counts, so each pops one bare element; "+1" is a
  // count, so d comes in an array. The largest unsigned count just takes the remaining c.
  expect_steps({
      {handle_lpop, {"missing"}, null_bulk},
      {handle_lpop, {"missing", "5"}, null_bulk},
      {handle_rpop, {"missing", "0"}, null_bulk},
      {handle_lpop, {"k", "0"}, null_bulk},
      // A second argument that is no unsigned decimal is no count at all.
      {handle_lpop, {"k", "-1"}, bulk("a")},
      {handle_lpop, {"k", "abc"}, bulk("b")},
      {handle_rpop, {"k", ""}, bulk("e")},
      {handle_rpop, {"k", "+1", "ignored"}, bulks({"d"})},
      {handle_lpop, {"k", "18446744073709551615"}, bulks({"c"})},
      {handle_llen, {"k"}, integer(0)},
  });
  // The last pop removes the bounds record as well, so no empty list stays behind.
  EXPECT_EQ(record(backend::list_meta_key("k")), std::nullopt);
  // A list that emptied starts again from position 0.
  ASSERT_EQ(call(handle_rpush, {"k", "x"}), integer(1));
  // The record holds the first position and the one after the last: 0:1 is a single element at 0.
  EXPECT_EQ(record(backend::list_meta_key("k")), "0:1");
}

TEST_F(ListCommands, RangesAndIndexesCountNegativePositionsFromTheEnd) {
  ASSERT_EQ(call(handle_rpush, {"k", "a", "b", "c"}), integer(3));
  // LRANGE clips to the list: -100 becomes the start and 100 the end, and a range that is then
  // empty gives an empty array. LINDEX and LSET do not clip: with three elements, -4 lies before
  // the first, so one answers null and the other an error. The smallest 64-bit value checks that
  // adding the length to it causes no trouble.
  expect_steps({
      {handle_lrange, {"k", "0", "-1"}, bulks({"a", "b", "c"})},
      {handle_lrange, {"k", "-2", "-1"}, bulks({"b", "c"})},
      {handle_lrange, {"k", "-100", "1"}, bulks({"a", "b"})},
      {handle_lrange, {"k", "1", "100"}, bulks({"b", "c"})},
      {handle_lrange, {"k", "2", "1"}, array({})},
      {handle_lrange, {"k", "5", "10"}, array({})},
      {handle_lrange, {"k", "-1", "-3"}, array({})},
      {handle_lrange, {"k", "0", "9223372036854775807"}, bulks({"a", "b", "c"})},
      {handle_lrange, {"k", "-9223372036854775808", "-9223372036854775808"}, array({})},
      {handle_lrange, {"missing", "0", "-1"}, array({})},
      {handle_lindex, {"k", "-1"}, bulk("c")},
      {handle_lindex, {"k", "+0"}, bulk("a")},
      {handle_lindex, {"k", "3"}, null_bulk},
      {handle_lindex, {"k", "-4"}, null_bulk},
      {handle_lindex, {"k", "-9223372036854775808"}, null_bulk},
      {handle_lindex, {"missing", "0"}, null_bulk},
      {handle_lset, {"k", "-1", "z"}, ok},
      {handle_lset, {"k", "3", "z"}, err("ERR index out of range")},
      {handle_lset, {"k", "-4", "z"}, err("ERR index out of range")},
      {handle_lset, {"missing", "0", "z"}, err("ERR no such key")},
      {handle_lrange, {"k", "0", "-1"}, bulks({"a", "b", "z"})},
      {handle_llen, {"missing"}, integer(0)},
  });
}

TEST_F(ListCommands, PositionsAndCountsMustBeSignedDecimals) {
  ASSERT_EQ(call(handle_rpush, {"k", "a"}), integer(1));
  // The values include signs without digits, a leading space and 9223372036854775808, one more
  // than a signed 64-bit integer holds.
  for (const std::string bad : {"x", "1.5", "", "+", "-", " 1", "9223372036854775808", "0x1"}) {
    expect_steps({
        {handle_lrange, {"k", bad, "1"}, not_an_integer},
        {handle_lrange, {"k", "0", bad}, not_an_integer},
        {handle_lindex, {"k", bad}, not_an_integer},
        {handle_lset, {"k", bad, "v"}, not_an_integer},
        {handle_lrem, {"k", bad, "a"}, not_an_integer},
    });
  }
  // Neither LSET nor LREM changed the list when its number was refused.
  EXPECT_EQ(range("k"), bulks({"a"}));
}

TEST_F(ListCommands, LremChoosesByDirectionAndRewritesFromPositionZero) {
  struct Case {
    std::string count, element;
    std::int64_t removed;
    std::vector<std::string> left;
  };
  // The smallest 64-bit count has no positive counterpart in that type, yet must act as "from the
  // end, as many as there are" and remove all three. Elements are compared exactly, so X does not
  // match x.
  const std::vector<Case> cases = {
      {"2", "x", 2, {"a", "b", "c", "x"}},
      {"-2", "x", 2, {"a", "x", "b", "c"}},
      {"0", "x", 3, {"a", "b", "c"}},
      {"-9223372036854775808", "x", 3, {"a", "b", "c"}},
      {"1", "y", 0, {"a", "x", "b", "x", "c", "x"}},
      {"1", "X", 0, {"a", "x", "b", "x", "c", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count + " " + c.element);
    ASSERT_EQ(call(handle_rpush, {"k", "a", "x", "b", "x", "c", "x"}), integer(6));
    EXPECT_EQ(call(handle_lrem, {"k", c.count, c.element}), integer(c.removed));
    EXPECT_EQ(range("k"), bulks(c.left));
    // Empties the list so that the next case starts afresh; 100 is more than any case leaves.
    ASSERT_EQ(call(handle_lpop, {"k", "100"}).is<protocol::Array>(), true);
  }
  ASSERT_EQ(call(handle_lpush, {"k", "a", "b"}), integer(2));
  EXPECT_EQ(call(handle_lrem, {"k", "1", "a"}), integer(1));
  // LPUSH stores at negative positions, so 0:1 shows that the remaining element was moved to
  // position 0.
  EXPECT_EQ(record(backend::list_meta_key("k")), "0:1");
  EXPECT_EQ(call(handle_lrem, {"k", "0", "b"}), integer(1));
  // Removing the last element deletes the bounds record, just as popping it does.
  EXPECT_EQ(record(backend::list_meta_key("k")), std::nullopt);
  EXPECT_EQ(call(handle_lrem, {"missing", "0", "b"}), integer(0));
}

// A bounds record without exactly two pieces holds no usable bounds.
TEST_F(ListCommands, UnusableBoundsReadAsNoList) {
  store_record(backend::list_meta_key("k"), "garbage");
  expect_steps({
      {handle_llen, {"k"}, integer(0)},
      {handle_lpop, {"k"}, null_bulk},
      {handle_lindex, {"k", "0"}, null_bulk},
      {handle_lrange, {"k", "0", "-1"}, array({})},
      {handle_lset, {"k", "0", "v"}, err("ERR no such key")},
  });
  // None of the steps above, LPOP and LSET included, repaired or removed the record.
  EXPECT_EQ(record(backend::list_meta_key("k")), "garbage");
  EXPECT_EQ(call(handle_lpush, {"k", "x"}), integer(1));
  // The push treats the list as new and replaces the record: the element sits at -1 and the end is
  // 0.
  EXPECT_EQ(record(backend::list_meta_key("k")), "-1:0");
}

TEST_F(ListCommands, KeysWithARecordPrefixAreRefusedBeforeAnythingElse) {
  for (const std::string key : {"L:k", "L:k:_meta", "TTL:k", "H:k", "S:k", "X:k", "XG:k", "XC:k", "XP:k"}) {
    // The rows with "x" as a number would answer "not an integer" if numbers were parsed first, so
    // they fix the order of the checks.
    expect_steps({
        {handle_lpush, {key, "v"}, reserved_prefix},
        {handle_rpush, {key, "v"}, reserved_prefix},
        {handle_lpop, {key}, reserved_prefix},
        {handle_rpop, {key, "2"}, reserved_prefix},
        {handle_llen, {key}, reserved_prefix},
        {handle_lrange, {key, "x", "y"}, reserved_prefix},
        {handle_lindex, {key, "x"}, reserved_prefix},
        {handle_lset, {key, "x", "v"}, reserved_prefix},
        {handle_lrem, {key, "x", "v"}, reserved_prefix},
    });
  }
  EXPECT_EQ(record(backend::list_meta_key("k")), std::nullopt);
}

}  // namespace
}  // namespace nuvrakv::server
