/*
 * Runs the set commands in sequences of steps against a test database, where each step names a
 * handler, its arguments and the exact reply. Steps build on one another, so their order matters.
 * Because listings follow the cipher texts, expected orders are not written down but taken from
 * the store with listing(), or both sides are sorted where the reply has no fixed order.
 */
#include "src/nuvrakv_server/server/commands/sets.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/nuvrakv_server/testing/command_steps.h"

namespace nuvrakv::server {
namespace {

using namespace nuvrakv::testing;
using protocol::RespValue;

class SetCommands : public DataCommandTest {
 protected:
  // The members in listing order (the order of their cipher texts).
  std::vector<std::string> listing(const std::string& key) {
    // Asks the store directly, so expectations do not pass through the SMEMBERS handler under
    // test.
    return run(database().smembers(key)).value();
  }
  // Takes its argument by value, so the caller's list keeps its order.
  static std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    return texts;
  }
  // Works only on an array reply whose elements are non-null bulk strings.
  static std::vector<std::string> texts_of(const RespValue& reply) {
    std::vector<std::string> texts;
    for (const auto& element : *reply.get_if<protocol::Array>()->elements) {
      texts.push_back(*element.get_if<protocol::BulkString>()->text);
    }
    return texts;
  }
};

// "a" and "A" differ and the empty string is a member like others, so the three SADD steps leave
// a, b, A and "", four in all. The first SREM removes just a, as its repeat and c are not there;
// the second removes the other three.
TEST_F(SetCommands, MembersAreCountedOnceAndCompareByteForByte) {
  expect_steps({
      {handle_scard, {"k"}, integer(0)},
      {handle_smembers, {"k"}, array({})},
      {handle_sismember, {"k", "a"}, integer(0)},
      {handle_sadd, {"k", "a", "b", "a"}, integer(2)},
      {handle_sadd, {"k", "a"}, integer(0)},
      {handle_sadd, {"k", "A", ""}, integer(2)},
      {handle_scard, {"k"}, integer(4)},
      {handle_sismember, {"k", ""}, integer(1)},
      {handle_sismember, {"k", "B"}, integer(0)},
      {handle_srem, {"k", "a", "a", "c"}, integer(1)},
      {handle_srem, {"k", "A", "b", ""}, integer(3)},
      {handle_scard, {"k"}, integer(0)},
  });
}

TEST_F(SetCommands, SpopTakesTheFirstMembersOfTheListing) {
  ASSERT_EQ(call(handle_sadd, {"k", "x", "y", "z"}), integer(3));
  // Taken before the first pop and used to the end: adding x, y and z again gives the same
  // listing, because the order depends on the cipher texts and not on the time of adding.
  const std::vector<std::string> members = listing("k");
  // Counts of -1 and abc act like no count and pop one member as a bulk string, while 1 gives an
  // array of one. A count of 0 replies null and removes nothing, and 10 takes the three members
  // there are.
  expect_steps({
      {handle_spop, {"missing"}, null_bulk},
      {handle_spop, {"missing", "3"}, null_bulk},
      {handle_spop, {"k", "0"}, null_bulk},
      {handle_scard, {"k"}, integer(3)},
      {handle_spop, {"k", "-1"}, bulk(members[0])},
      {handle_spop, {"k", "abc"}, bulk(members[1])},
      {handle_spop, {"k", "1"}, bulks({members[2]})},
      {handle_smembers, {"k"}, array({})},
      {handle_sadd, {"k", "x", "y", "z"}, integer(3)},
      {handle_spop, {"k", "10"}, bulks(members)},
      {handle_scard, {"k"}, integer(0)},
  });
}

TEST_F(SetCommands, AlgebraReadsEveryKey) {
  ASSERT_EQ(call(handle_sadd, {"a", "x", "y", "z"}), integer(3));
  ASSERT_EQ(call(handle_sadd, {"b", "y", "z", "w"}), integer(3));
  std::vector<std::string> common;
  // Filtering the listing of "a" leaves y and z in the order SINTER must reply with.
  std::ranges::copy_if(listing("a"), std::back_inserter(common), [](const auto& m) { return m != "x"; });
  expect_steps({
      {handle_sinter, {"a", "b"}, bulks(common)},
      {handle_sinter, {"a", "a"}, bulks(listing("a"))},
      {handle_sinter, {"a", "missing"}, array({})},
      {handle_sinter, {"missing", "a"}, array({})},
      {handle_sdiff, {"a", "b"}, bulks({"x"})},
      {handle_sdiff, {"b", "a"}, bulks({"w"})},
      {handle_sdiff, {"a", "a"}, array({})},
      {handle_sdiff, {"missing", "a"}, array({})},
      {handle_sdiff, {"a"}, bulks(listing("a"))},
      {handle_sunion, {"a", "missing"}, bulks(listing("a"))},
  });
  // What "b" adds comes out of a hash set in no fixed order, so both sides are sorted. The second
  // "a" must add nothing.
  EXPECT_EQ(sorted(texts_of(call(handle_sunion, {"a", "b", "a"}))), sorted({"w", "x", "y", "z"}));
}

TEST_F(SetCommands, SscanPagesByPositionAmongTheMatchingMembers) {
  std::vector<std::string> sadd = {"k"};
  for (int i = 0; i < 25; ++i) sadd.push_back("m" + std::to_string(i));
  ASSERT_EQ(call(handle_sadd, sadd), integer(25));
  const std::vector<std::string> members = listing("k");
  // Builds the expected reply: the next cursor, then the members from `first` up to but not
  // including `end`.
  auto page = [&](std::string cursor, std::size_t first, std::size_t end) {
    return array({bulk(std::move(cursor)), bulks({members.begin() + first, members.begin() + end})});
  };
  // With 25 members and a default count of 10, the pages start at 0, 10 and 20, and the last
  // returns cursor 0. A cursor past the end gives an empty page. Cursor 1 plus the largest 64-bit
  // count would wrap to 0 if simply added, yet the reply must hold members 1 to 24. COUNT x and an
  // unknown option leave the default, but COUNT 0 and MATCH without a pattern are syntax errors.
  expect_steps({
      {handle_sscan, {"k", "0"}, page("10", 0, 10)},
      {handle_sscan, {"k", "10"}, page("20", 10, 20)},
      {handle_sscan, {"k", "20"}, page("0", 20, 25)},
      {handle_sscan, {"k", "100"}, page("0", 25, 25)},
      {handle_sscan, {"k", "1", "COUNT", "18446744073709551615"}, page("0", 1, 25)},
      {handle_sscan, {"k", "0", "COUNT", "x"}, page("10", 0, 10)},
      {handle_sscan, {"k", "0", "NOSUCH"}, page("10", 0, 10)},
      {handle_sscan, {"k", "0", "count", "30"}, page("0", 0, 25)},
      {handle_sscan, {"k", "0", "COUNT", "0"}, syntax_error},
      {handle_sscan, {"k", "0", "MATCH"}, syntax_error},
      {handle_sscan, {"k", "-1"}, err("ERR invalid cursor")},
      {handle_sscan, {"k", "abc"}, err("ERR invalid cursor")},
      {handle_sscan, {"missing", "0"}, page("0", 0, 0)},
  });
  ASSERT_EQ(call(handle_sadd, {"s", "ab", "b", "bc"}), integer(3));
  std::vector<std::string> ending_in_b;
  // Only ab and b end in b; copying from the listing keeps them in reply order.
  std::ranges::copy_if(listing("s"), std::back_inserter(ending_in_b), [](const auto& m) { return m != "bc"; });
  EXPECT_EQ(call(handle_sscan, {"s", "0", "match", "*b"}), array({bulk("0"), bulks(ending_in_b)}));
  // The last MATCH wins: b* would select b and bc, a* selects ab alone.
  EXPECT_EQ(call(handle_sscan, {"s", "0", "MATCH", "b*", "MATCH", "a*"}), array({bulk("0"), bulks({"ab"})}));
}

// The records of the set "k:more" begin with the prefix of "k" too; they are
// not members of "k".
TEST_F(SetCommands, ALongerNameSharingThePrefixIsAnotherSet) {
  ASSERT_EQ(call(handle_sadd, {"k:more", "m"}), integer(1));
  // The pop on "k" comes before "k:more" is listed, so a pop that reached into the longer name
  // would show up as a missing m.
  expect_steps({
      {handle_scard, {"k"}, integer(0)},
      {handle_smembers, {"k"}, array({})},
      {handle_spop, {"k"}, null_bulk},
      {handle_sscan, {"k", "0"}, array({bulk("0"), array({})})},
      {handle_smembers, {"k:more"}, bulks({"m"})},
  });
}

TEST_F(SetCommands, KeysWithARecordPrefixAreRefusedBeforeAnythingElse) {
  // Each of these prefixes is tried on every set command.
  for (const std::string key : {"S:k", "TTL:k", "H:k", "L:k", "X:k", "XG:k", "XC:k", "XP:k"}) {
    // SSCAN also gets a cursor that is invalid, so the expected reply shows that the key is
    // checked before the cursor is parsed.
    expect_steps({
        {handle_sadd, {key, "m"}, reserved_prefix},
        {handle_srem, {key, "m"}, reserved_prefix},
        {handle_sismember, {key, "m"}, reserved_prefix},
        {handle_smembers, {key}, reserved_prefix},
        {handle_scard, {key}, reserved_prefix},
        {handle_spop, {key}, reserved_prefix},
        {handle_sscan, {key, "abc"}, reserved_prefix},
        // One such key refuses the whole command.
        {handle_sinter, {"a", key}, reserved_prefix},
        {handle_sunion, {key, "a"}, reserved_prefix},
        {handle_sdiff, {"a", "b", key}, reserved_prefix},
    });
  }
}

}  // namespace
}  // namespace nuvrakv::server
