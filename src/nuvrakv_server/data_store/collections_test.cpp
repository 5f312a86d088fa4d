/*
 * Tests the lists, sets and hashes of DataStore against a real database file in a temporary
 * directory. Each test runs the coroutines to completion one at a time and compares their results.
 * Where the stored form matters, it also reads or plants raw records beneath the cipher, such as a
 * list's "L:key:_meta" bounds or a value that cannot be deciphered. Tests build up state step by
 * step, so later expectations depend on the calls before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using testing::open_backend_or_die;
using testing::run;
using Strings = std::vector<std::string>;

class CollectionsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
  // runs on.
  void put_record(const std::string& key, const std::string& value) {
    ASSERT_TRUE(testing::put_raw_record(db_, key, value));
  }
  std::optional<std::string> record(const std::string& key) { return testing::raw_record(db_, key); }

  // Declared before db_, so the directory exists when the database opens and is removed only after
  // the database is destroyed.
  zelk::testing::TempDir dir_;
  DataStore db_ = open_backend_or_die(dir_.path() / "db1.zelk");
};

TEST_F(CollectionsTest, ListWindows) {
  ASSERT_EQ(run(db_.rpush("l", {"a", "b", "c"})).value(), 3);
  struct Case {
    std::int64_t start, stop;
    Strings elements;
  };
  // The extreme indexes check that turning an index into a position does not overflow: min to max
  // must still clamp to the whole list.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {0, -1, {"a", "b", "c"}}, {-2, -1, {"b", "c"}}, {1, 1, {"b"}},   {2, 1, {}},  {5, 10, {}},
      {-100, 0, {"a"}},         {0, 100, {"a", "b", "c"}}, {0, max, {"a", "b", "c"}}, {min, max, {"a", "b", "c"}},
      {0, min, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(db_.lrange("l", c.start, c.stop)).value(), c.elements) << c.start << " " << c.stop;
  // Windows work on positions: after two prepends position 0 is index -2.
  ASSERT_EQ(run(db_.lpush("l", {"y", "x"})).value(), 5);
  // The record holds the first index and the one past the last: 3 - (-2) = 5 elements. "y" went in
  // first at -1, then "x" at -2, so "x" now leads.
  EXPECT_EQ(record("L:l:_meta"), "-2:3");
  EXPECT_EQ(run(db_.lrange("l", 0, 1)).value(), (Strings{"x", "y"}));
  EXPECT_EQ(run(db_.lindex("l", -1)).value(), "c");
  EXPECT_EQ(run(db_.lindex("l", 5)).value(), std::nullopt);
}

TEST_F(CollectionsTest, ListBoundsRecordsAsStored) {
  struct Case {
    std::string meta;
    std::int64_t length;
  };
  // The length is the second number less the first: "+1:4" gives 3 and "4:1" gives -3. In "x:3"
  // the unreadable part counts as 0, while a text without exactly two parts counts as an empty
  // list.
  for (const auto& c : std::vector<Case>{{"5", 0}, {"1:2:3", 0}, {"", 0}, {"x:3", 3}, {"+1:4", 3}, {"4:1", -3}}) {
    put_record("L:m:_meta", c.meta);
    EXPECT_EQ(run(db_.llen("m")).value(), c.length) << c.meta;
    EXPECT_TRUE(c.length > 0 || run(db_.lrange("m", 0, -1)).value().empty()) << c.meta;
  }
  // Missing element records inside the window are skipped.
  put_record("L:m:_meta", "0:3");
  // Setting position 1 needs only the bounds to cover it; no element record was there before.
  ASSERT_TRUE(run(db_.lset("m", 1, "middle")));
  EXPECT_EQ(run(db_.lrange("m", 0, -1)).value(), Strings{"middle"});
}

TEST_F(CollectionsTest, PushPopAndSet) {
  // Pushing nothing still writes a bounds record, here for an empty list.
  EXPECT_EQ(run(db_.rpush("l", {})).value(), 0);
  EXPECT_EQ(record("L:l:_meta"), "0:0");
  ASSERT_EQ(run(db_.rpush("l", {"a", "b", "c"})).value(), 3);
  EXPECT_EQ(run(db_.pop("l", ListEnd::Left, 1)).value(), Strings{"a"});
  // The count exceeds the two elements left, so both come out, in popping order from the right.
  EXPECT_EQ(run(db_.pop("l", ListEnd::Right, 5)).value(), (Strings{"c", "b"}));
  // The last pop removed the list.
  EXPECT_EQ(record("L:l:_meta"), std::nullopt);
  EXPECT_EQ(run(db_.pop("l", ListEnd::Left, 1)).value(), std::nullopt);
  ASSERT_EQ(run(db_.rpush("l", {"a"})).value(), 1);
  // A count of 0 on a present list gives an empty result, unlike the absent one for a missing
  // list, and leaves the bounds alone.
  EXPECT_EQ(run(db_.pop("l", ListEnd::Left, 0)).value(), Strings{});
  EXPECT_EQ(record("L:l:_meta"), "0:1");

  auto lset = [&](std::int64_t index) {
    auto done = run(db_.lset("l", index, "z"));
    return done ? std::string("OK") : done.error().text();
  };
  // The list has one element, so 0 and -1 are its only valid indexes.
  EXPECT_EQ(lset(-1), "OK");
  EXPECT_EQ(lset(1), "index out of range");
  EXPECT_EQ(lset(-2), "index out of range");
  EXPECT_EQ(run(db_.lset("nolist", 0, "z")).error().text(), "no such key");
  EXPECT_EQ(run(db_.lrange("l", 0, -1)).value(), Strings{"z"});
}

TEST_F(CollectionsTest, RemovingListElements) {
  struct Case {
    std::int64_t count;
    std::uint64_t removed;
    Strings left;
  };
  // Each case starts from a b a c a. A count of 1 drops the leftmost "a"; -2 drops the last two
  // and keeps the first; 10 finds only three to remove.
  const std::vector<Case> cases = {
      {0, 3, {"b", "c"}}, {1, 1, {"b", "a", "c", "a"}}, {-2, 2, {"a", "b", "c"}}, {10, 3, {"b", "c"}},
  };
  for (const auto& c : cases) {
    // The list does not exist in the first round; deleting an absent key succeeds all the same.
    ASSERT_TRUE(run(db_.delete_keys({"l"})));
    ASSERT_TRUE(run(db_.lpush("l", {"a"})));
    ASSERT_TRUE(run(db_.rpush("l", {"b", "a", "c", "a"})));
    EXPECT_EQ(run(db_.lrem("l", c.count, "a")).value(), c.removed) << c.count;
    EXPECT_EQ(run(db_.lrange("l", 0, -1)).value(), c.left) << c.count;
    // The survivors are written back from position 0.
    EXPECT_EQ(record("L:l:_meta"), "0:" + std::to_string(c.left.size()));
  }
  EXPECT_EQ(run(db_.lrem("l", 0, "absent")).value(), 0u);
  // Removing every element must remove the bounds record too, not leave it as "0:0".
  ASSERT_TRUE(run(db_.rpush("only", {"x", "x"})));
  EXPECT_EQ(run(db_.lrem("only", 0, "x")).value(), 2u);
  EXPECT_EQ(record("L:only:_meta"), std::nullopt);
  // An element that fails to decipher leaves the list as it was.
  put_record("L:only:_meta", "0:1");
  put_record("L:only:0", "garbage");
  EXPECT_FALSE(run(db_.lrem("only", 0, "x")));
  EXPECT_EQ(record("L:only:0"), "garbage");
}

TEST_F(CollectionsTest, SetMembers) {
  // The repeated "a" counts once, as only members that were new are counted.
  EXPECT_EQ(run(db_.sadd("s", {"a", "b", "a"})).value(), 2u);
  EXPECT_EQ(run(db_.sadd("s", {"a", "b"})).value(), 0u);
  EXPECT_TRUE(run(db_.sismember("s", "a")).value());
  EXPECT_FALSE(run(db_.sismember("s", "z")).value());
  EXPECT_EQ(run(db_.scard("s")).value(), 2u);
  auto members = run(db_.smembers("s")).value();
  // Members come in the order of their cipher texts, so they are sorted before comparing.
  std::ranges::sort(members);
  EXPECT_EQ(members, (Strings{"a", "b"}));
  // The second "a" is already gone and "z" was never there, which leaves a count of 1.
  EXPECT_EQ(run(db_.srem("s", {"a", "a", "z"})).value(), 1u);
  EXPECT_EQ(run(db_.spop("s", 5)).value(), Strings{"b"});
  EXPECT_EQ(run(db_.spop("s", 1)).value(), Strings{});
  EXPECT_EQ(run(db_.dbsize()).value(), 0u);
  // dbsize counts keys, so the raw table is checked as well: emptying a set must leave no record
  // of any kind behind.
  EXPECT_TRUE(run(testing::raw_backend(db_).read([](backend::ReadTable& t) {
                return BackendResult<bool>(t.contains_nothing());
              })).value());
  // The empty text is an ordinary member.
  ASSERT_EQ(run(db_.sadd("s", {""})).value(), 1u);
  EXPECT_EQ(run(db_.smembers("s")).value(), Strings{""});
}

TEST_F(CollectionsTest, HashFields) {
  // The result tells whether the field is new, not whether a value was stored: the second call
  // returns false yet overwrites. hsetnx then leaves "2" in place, as hmget shows below.
  EXPECT_TRUE(run(db_.hset("h", "f", "1")).value());
  EXPECT_FALSE(run(db_.hset("h", "f", "2")).value());
  EXPECT_FALSE(run(db_.hsetnx("h", "f", "3")).value());
  EXPECT_TRUE(run(db_.hsetnx("h", "g", "3")).value());
  EXPECT_TRUE(run(db_.hexists("h", "g")).value());
  EXPECT_EQ(run(db_.hmget("h", {"f", "missing", "f"})).value(),
            (std::vector<std::optional<std::string>>{"2", std::nullopt, "2"}));
  ASSERT_TRUE(run(db_.hmset("h", {{"10", "x"}, {"9", "y"}, {"B", "z"}})));
  // Names are ordered as bytes, so "10" comes before "9", and capitals before small letters. hvals
  // follows the same order of names, not of values.
  EXPECT_EQ(run(db_.hkeys("h")).value(), (Strings{"10", "9", "B", "f", "g"}));
  EXPECT_EQ(run(db_.hvals("h")).value(), (Strings{"x", "y", "z", "2", "3"}));
  EXPECT_EQ(run(db_.hlen("h")).value(), 5u);
  EXPECT_EQ(run(db_.hdel("h", {"10", "10", "none"})).value(), 1u);
  // A field name may hold ":": hash "h:sub" shares the records of "h".
  ASSERT_TRUE(run(db_.hset("h:sub", "x", "v")));
  EXPECT_EQ(run(db_.hget("h", "sub:x")).value(), "v");
  // Still five: hdel took one of the five fields, and "sub:x" from the other hash came in.
  EXPECT_EQ(run(db_.hlen("h")).value(), 5u);

  EXPECT_EQ(run(db_.hincrby("n", "c", 5)).value(), 5);
  EXPECT_EQ(run(db_.hincrby("n", "c", -7)).value(), -2);
  ASSERT_TRUE(run(db_.hset("n", "text", "abc")));
  // The error names the key and field joined by ":", and quotes the deciphered value.
  EXPECT_EQ(run(db_.hincrby("n", "text", 1)).error().text(), "invalid integer value for key 'n:text': 'abc'");
  // A value that fails to decipher fails the whole listing, not the names.
  put_record("H:n:bad", "garbage");
  EXPECT_FALSE(run(db_.hgetall("n")));
  // Names are read without touching the values, so the undecipherable "bad" is listed like the
  // others.
  EXPECT_EQ(run(db_.hkeys("n")).value(), (Strings{"bad", "c", "text"}));
}

}  // namespace
}  // namespace nuvrakv
