/*
 * Runs the store's operations against a real database file in a temporary directory and checks
 * both their replies and the records left behind. Where a state cannot be reached through the
 * store, such as a deadline long past or a damaged value, a test writes the raw record beneath it
 * and then goes on through the public calls. Coroutines are driven to their end one at a time by
 * `run`, or side by side by `run_in_parallel` where lost or doubled updates are the point. Many
 * steps depend on the ones before them, because reads also remove expired keys and storing a
 * string clears its deadline.
 */
#include "src/nuvrakv_server/data_store/data_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "src/nuvrakv_server/backend/key_listing.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using testing::open_backend_or_die;
using testing::run;

// GoogleTest builds a new fixture for each test, so each starts with its own empty database.
class DataStoreTest : public ::testing::Test {
 protected:
  // Writes beneath the store: the value is not enciphered and no deadline is cleared. A failed
  // assertion here leaves only this helper, and the test itself runs on.
  void put_record(const std::string& key, const std::string& value) {
    ASSERT_TRUE(testing::put_raw_record(db_, key, value));
  }
  // Shows the stored record without running an expiry check, so looking at a key does not remove
  // it.
  std::optional<std::string> record(const std::string& key) { return testing::raw_record(db_, key); }
  // Folds error, absence and value into one string, so that a single comparison covers all three
  // and a failure prints which one came.
  std::string text(BackendResult<std::optional<std::string>> result) {
    if (!result) return "error: " + result.error().text();
    return result->value_or("<absent>");
  }

  // Members are built in this order and destroyed in reverse: the path needs the directory, the
  // store needs the path, and the store closes while the directory object still lives.
  zelk::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db1.zelk";
  DataStore db_ = open_backend_or_die(path_);
};

TEST_F(DataStoreTest, ReadsOfADatabaseNeverWrittenAreEmpty) {
  // value() throws on an error, so these lines also demand that reading a database without any
  // data succeeds.
  EXPECT_EQ(run(db_.get("k")).value(), std::nullopt);
  EXPECT_EQ(run(db_.hget("h", "f")).value(), std::nullopt);
  EXPECT_TRUE(run(db_.hgetall("h")).value().empty());
  EXPECT_EQ(run(db_.hlen("h")).value(), 0u);
  EXPECT_TRUE(run(db_.smembers("s")).value().empty());
  EXPECT_FALSE(run(db_.sismember("s", "m")).value());
  EXPECT_TRUE(run(db_.lrange("l", 0, -1)).value().empty());
  EXPECT_EQ(run(db_.llen("l")).value(), 0);
  EXPECT_TRUE(run(db_.keys(std::nullopt)).value().empty());
  EXPECT_EQ(run(db_.dbsize()).value(), 0u);
  EXPECT_EQ(run(db_.key_type("k")).value(), std::nullopt);
  EXPECT_TRUE(run(db_.stream_range("x", "-", "+", std::nullopt)).value().empty());
  // -2 stands for no such string, as against -1 for a string without a deadline.
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -2);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "crash.zelk"));
}

// Reads in a snapshot without deadlines skip their lookup; each commit that
// sets or clears one is seen by the next read.
TEST_F(DataStoreTest, ReadsSeeTheDeadlinesOfEachCommit) {
  ASSERT_TRUE(run(db_.set("k", "v")));
  ASSERT_TRUE(run(db_.set("gone", "w")));
  EXPECT_EQ(run(db_.get("k")).value(), "v");
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1);
  ASSERT_TRUE(run(db_.expire_at("k", now_millis() + 100'000)).value());
  // 100 seconds were given; asking for more than 90 leaves room for a slow run.
  EXPECT_GT(run(db_.ttl_seconds("k")).value(), 90);
  // Written raw, as a deadline of 1 ms is long past. The reads so far found no deadline on this
  // key, and the next one has to notice it.
  put_record(backend::expiry_key("gone"), "1");
  EXPECT_EQ(run(db_.get("gone")).value(), std::nullopt);
  // The expiry of one key must not touch another whose deadline is still ahead.
  EXPECT_EQ(run(db_.get("k")).value(), "v");
  ASSERT_TRUE(run(db_.set("k", "v2")));
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1);
  EXPECT_EQ(run(db_.get("k")).value(), "v2");
}

TEST_F(DataStoreTest, StoringAStringClearsItsDeadline) {
  ASSERT_TRUE(run(db_.set("k", "a")));
  EXPECT_TRUE(run(db_.expire_at("k", now_millis() + 10'000)).value());
  // Seconds are rounded down, so a few milliseconds after setting 10'000 ms the answer is already
  // 9.
  EXPECT_GE(run(db_.ttl_seconds("k")).value(), 9);
  ASSERT_TRUE(run(db_.set("k", "b")));
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1);
  // The deadline record itself has to be gone, not merely ignored.
  EXPECT_EQ(record("TTL:k"), std::nullopt);
  EXPECT_EQ(run(db_.ttl_seconds("missing")).value(), -2);
}

// A key whose deadline has passed is removed whole by the next read that
// checks it: string, deadline, list, hash and set records, never a stream's.
TEST_F(DataStoreTest, ExpiredKeyIsRemovedWholeButItsStreamStays) {
  // String, hash, list and set all share the name "k", so a single expiry has to clear every kind.
  ASSERT_TRUE(run(db_.set("k", "v")));
  ASSERT_TRUE(run(db_.hset("k", "f", "1")));
  ASSERT_TRUE(run(db_.rpush("k", {"x"})));
  ASSERT_TRUE(run(db_.sadd("k", {"m"})));
  put_record("X:k:_meta", "0:0:0:0:0-0:0-0");
  // A deadline equal to the current millisecond has passed.
  put_record("TTL:k", std::to_string(now_millis()));
  // The deadline was written last because storing the string would have cleared it. This get meets
  // it first and does the removal.
  EXPECT_EQ(text(run(db_.get("k"))), "<absent>");
  EXPECT_EQ(run(db_.hgetall("k")).value().size(), 0u);
  EXPECT_EQ(run(db_.llen("k")).value(), 0);
  EXPECT_EQ(run(db_.smembers("k")).value().size(), 0u);
  EXPECT_EQ(record("TTL:k"), std::nullopt);
  // The bare string record is probed before the other kinds, so "stream" also shows that the
  // string is gone.
  EXPECT_EQ(run(db_.key_type("k")).value(), "stream");
}

TEST_F(DataStoreTest, DeadlinesThatNeverExpire) {
  for (std::string deadline : {"0", "abc", "-5", ""}) {
    ASSERT_TRUE(run(db_.set("k", "v")));
    // Written raw because expire_at takes an unsigned number and could not produce text such as
    // "abc" or "-5".
    put_record("TTL:k", deadline);
    EXPECT_EQ(text(run(db_.get("k"))), "v") << deadline;
    // Such a deadline is reported as none at all, not as a huge or negative lifetime.
    EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1) << deadline;
  }
}

TEST_F(DataStoreTest, ExpireSetsADeadlineOnlyOnALiveString) {
  ASSERT_TRUE(run(db_.hset("h", "f", "v")));
  // Only the bare string record counts for a deadline, so a name that holds just a hash is
  // refused.
  EXPECT_FALSE(run(db_.expire_at("h", now_millis() + 10'000)).value());
  EXPECT_EQ(record("TTL:h"), std::nullopt);
  EXPECT_FALSE(run(db_.expire_at("missing", now_millis() + 10'000)).value());
  ASSERT_TRUE(run(db_.set("k", "v")));
  // A deadline of this very moment is accepted and stored; by the next read it has passed.
  EXPECT_TRUE(run(db_.expire_at("k", now_millis())).value());
  EXPECT_EQ(text(run(db_.get("k"))), "<absent>");
  // An expired key is removed by EXPIRE itself, which then sets nothing.
  ASSERT_TRUE(run(db_.set("k", "v")));
  put_record("TTL:k", "1");
  EXPECT_FALSE(run(db_.expire_at("k", now_millis() + 10'000)).value());
  // Looks at the raw record, since a get would run the expiry check and could remove the key
  // itself.
  EXPECT_EQ(record("k"), std::nullopt);
}

// The delete of an expired key re-reads the deadline in its own
// transaction: a key stored again meanwhile is kept.
TEST_F(DataStoreTest, ExpiryDeleteRereadsTheDeadline) {
  ASSERT_TRUE(run(db_.set("k", "v")));
  put_record("TTL:k", std::to_string(now_millis() + 60'000));
  // Calls the delete step directly, in the state it meets when a key has been given a later
  // deadline between a reader's probe and its write.
  auto removed = run(testing::raw_backend(db_).write(
      [](backend::WriteTable& t) { return backend::expire_if_passed(t, "k", now_millis()); }));
  EXPECT_FALSE(removed.value());
  EXPECT_EQ(text(run(db_.get("k"))), "v");
}

TEST_F(DataStoreTest, Counters) {
  struct Case {
    std::optional<std::string> stored;
    std::int64_t delta;
    std::string result;  // the new value, or the error text
  };
  // A leading plus sign and leading zeros are accepted, a leading space is not. The largest 64-bit
  // value plus 1 is an error, not a wrap to a negative number.
  const std::vector<Case> cases = {
      {std::nullopt, 1, "1"},
      {std::nullopt, -1, "-1"},
      {"+7", -5, "2"},
      {"007", 1, "8"},
      {"9223372036854775807", 1, "increment or decrement would overflow"},
      {"abc", 1, "invalid integer value for key 'k': 'abc'"},
      {"", 1, "invalid integer value for key 'k': ''"},
      {" 1", 1, "invalid integer value for key 'k': ' 1'"},
  };
  for (const auto& c : cases) {
    // Removes what the previous case left, so a case without a stored value really starts from an
    // absent key.
    ASSERT_TRUE(run(db_.delete_keys({"k"})));
    if (c.stored) {
      ASSERT_TRUE(run(db_.set("k", *c.stored)));
    }
    auto next = run(db_.incr_by("k", c.delta));
    EXPECT_EQ(next ? std::to_string(*next) : next.error().text(), c.result) << c.stored.value_or("<absent>");
    // A failed increment stores nothing.
    EXPECT_EQ(text(run(db_.get("k"))), next ? c.result : c.stored.value_or("<absent>"));
  }
  ASSERT_TRUE(run(db_.set("k", "1")));
  ASSERT_TRUE(run(db_.expire_at("k", now_millis() + 100'000)).value());
  ASSERT_TRUE(run(db_.incr_by("k", 1)));
  // A successful step clears the deadline, as storing a string does.
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1);
}

TEST_F(DataStoreTest, SetConditionsAndLifetime) {
  auto set = [&](std::string value, SetOptions options) { return run(db_.set_with_options("k", value, options)).value(); };
  // XX needs an existing key, and nothing has been stored yet.
  EXPECT_FALSE(set("a", {.xx = true}));
  EXPECT_TRUE(set("a", {.nx = true}));
  EXPECT_FALSE(set("b", {.nx = true}));
  // The key is present, so the NX half refuses. With both flags an absent key would be refused by
  // the XX half.
  EXPECT_FALSE(set("b", {.nx = true, .xx = true}));
  EXPECT_TRUE(set("c", {.deadline_millis = now_millis() + 100'000, .xx = true}));
  EXPECT_EQ(text(run(db_.get("k"))), "c");
  EXPECT_GE(run(db_.ttl_seconds("k")).value(), 99);
  // NX of a key whose deadline has passed: the old key goes and the new value is stored.
  put_record("TTL:k", "1");
  EXPECT_TRUE(set("d", {.nx = true}));
  EXPECT_EQ(text(run(db_.get("k"))), "d");
  // -1 shows that the old deadline went with the old key and does not cling to the new value.
  EXPECT_EQ(run(db_.ttl_seconds("k")).value(), -1);
  // SETNX runs no expiry check: a passed-but-present key still counts.
  put_record("TTL:k", "1");
  EXPECT_FALSE(run(db_.setnx("k", "e")).value());
}

TEST_F(DataStoreTest, GetsetAppendAndMultiKeyStrings) {
  EXPECT_EQ(text(run(db_.getset("k", "new"))), "<absent>");
  EXPECT_EQ(text(run(db_.getset("k", "newer"))), "new");
  put_record("k", "not a cipher text");
  // The old value is deciphered only after the new one is stored. Symbol 32 is the space after
  // "not", at offset 3.
  EXPECT_EQ(text(run(db_.getset("k", "after"))), "error: Base64 decode failed: Invalid symbol 32, offset 3.");
  // The exchange stood although its reply was an error.
  EXPECT_EQ(text(run(db_.get("k"))), "after");

  // Lengths are in bytes: "é" takes two in UTF-8, so "hé" is 3 and "llo" brings it to 6.
  EXPECT_EQ(run(db_.append("a", "hé")).value(), 3u);
  EXPECT_EQ(run(db_.append("a", "llo")).value(), 6u);
  EXPECT_EQ(text(run(db_.get("a"))), "héllo");

  ASSERT_TRUE(run(db_.set("m1", "one")));
  ASSERT_TRUE(run(db_.expire_at("m1", now_millis() + 100'000)));
  // "m2" is given twice, and the later "two" has to win.
  ASSERT_TRUE(run(db_.mset({{"m1", "uno"}, {"m2", "dos"}, {"m2", "two"}})));
  auto values = run(db_.mget({"m1", "m2", "missing", "m1"})).value();
  // Answers follow the order of the request: a missing key keeps its slot and a repeated one is
  // answered twice.
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{"uno", "two", std::nullopt, "uno"}));
  // MSET keeps the deadline it found.
  EXPECT_GE(run(db_.ttl_seconds("m1")).value(), 99);
}

TEST_F(DataStoreTest, DeleteCountsKeysThatHeldSomething) {
  ASSERT_TRUE(run(db_.set("s", "v")));
  ASSERT_TRUE(run(db_.hset("h", "f", "v")));
  put_record("X:x:_meta", "0:0:0:0:0-0:0-0");
  put_record("TTL:only", "99999999999999");
  // "s" and "h" count. The second "s" finds nothing, because the first has already deleted it.
  EXPECT_EQ(run(db_.delete_keys({"s", "h", "missing", "s"})).value(), 2u);
  // A name that holds only a stream counts as nothing, and its records stay.
  EXPECT_EQ(run(db_.delete_keys({"x"})).value(), 0u);
  EXPECT_EQ(record("X:x:_meta"), "0:0:0:0:0-0:0-0");
  // A lone deadline does not count as a key, yet its record is removed.
  EXPECT_EQ(run(db_.delete_keys({"only"})).value(), 0u);
  EXPECT_EQ(record("TTL:only"), std::nullopt);
  EXPECT_EQ(run(db_.delete_keys({})).value(), 0u);
}

TEST_F(DataStoreTest, ListingCountingAndTypes) {
  ASSERT_TRUE(run(db_.set("k", "v")));
  ASSERT_TRUE(run(db_.expire_at("k", now_millis() + 100'000)));
  ASSERT_TRUE(run(db_.hset("h", "f", "v")));
  ASSERT_TRUE(run(db_.rpush("l", {"a", "b"})));
  ASSERT_TRUE(run(db_.sadd("s", {"m"})));
  // Hash, list and set records are not listed, nor is the deadline record of "k".
  EXPECT_EQ(run(db_.keys(std::nullopt)).value(), std::vector<std::string>{"k"});
  EXPECT_EQ(run(db_.dbsize()).value(), 1u);
  // A stream counts every record and is listed once, by its name.
  put_record("X:st:_meta", "1:0:2:2:1-0:0-0");
  put_record("X:st:1-0", "f\0x");
  put_record("X:st:2-0", "f\0y");
  put_record("XG:st:g", "0-0:0");
  // The string "k" plus four stream records: the meta record, two entries and the group.
  EXPECT_EQ(run(db_.dbsize()).value(), 5u);
  // In table order: "X:st:_meta" sorts before "k".
  EXPECT_EQ(run(db_.keys(std::nullopt)).value(), (std::vector<std::string>{"st", "k"}));
  // Record-shaped string keys: "H:x" is a hash record, "X:a:_meta" a stream's.
  put_record("H:x", "v");
  put_record("X:a:_meta", "v");
  // A string key shaped like a stream's meta record is listed under the stream name inside it.
  EXPECT_EQ(run(db_.keys(std::string("a"))).value(), std::vector<std::string>{"a"});
  // Asked for by its full name, the same record is found as a bare key and so is a string.
  EXPECT_EQ(run(db_.key_type("X:a:_meta")).value(), "string");
  // These prefixes without a colon are ordinary string keys and must not be taken for stream
  // records.
  for (std::string key : {"X", "XG", "XC", "XP"}) put_record(key, "v");
  EXPECT_EQ(run(db_.keys(std::string("X*"))).value(), (std::vector<std::string>{"X", "XC", "XG", "XP"}));
  struct Case {
    std::string key;
    std::optional<std::string> type;
  };
  for (const auto& c : std::vector<Case>{{"k", "string"}, {"h", "hash"}, {"l", "list"}, {"s", "set"},
                                         {"st", "stream"}, {"none", std::nullopt}}) {
    EXPECT_EQ(run(db_.key_type(c.key)).value(), c.type) << c.key;
  }
  // The bare key is probed first.
  ASSERT_TRUE(run(db_.hset("k", "f", "v")));
  EXPECT_EQ(run(db_.key_type("k")).value(), "string");
}

TEST(MatchesPattern, TheOneRule) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // A star at either end opens that end, and any inner star then drops out: "*a*b*" looks for
  // "ab", which "xaby" has and "axb" lacks. Without an outer star the pattern is compared
  // literally, so "a*b" matches only itself. A question mark is an ordinary character.
  const std::vector<Case> cases = {
      {"*", "", true},          {"**", "anything", true}, {"", "", true},          {"", "a", false},
      {"user:*", "user:1", true}, {"user:*", "xuser:1", false}, {"*:1", "a:1", true}, {"*:1", "a:12", false},
      {"*ad*", "load", true},   {"*ad*", "lo", false},     {"a*b", "a*b", true},      {"a*b", "axb", false},
      {"*a*b*", "xaby", true},  {"*a*b*", "axb", false},   {"u?er", "u?er", true},   {"u?er", "user", false},
      {"a*b*", "abc", true},    {"*a*b", "xab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::matches_pattern(c.text, c.pattern), c.matches) << c.pattern << " ~ " << c.text;
  }
  // An absent pattern matches any text.
  EXPECT_TRUE(backend::matches_pattern("x", std::nullopt));
}

// Read-modify-write operations run in one write transaction, so concurrent
// ones on one key never lose an update.
TEST_F(DataStoreTest, ConcurrentReadModifyWritesLoseNothing) {
  // Eight tasks work on the same three keys, so the operations meet on one record again and again.
  testing::run_in_parallel(8, [&](int) -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(co_await db_.incr_by("counter", 1));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await db_.hincrby("h", "f", 2));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await db_.append("log", "x"));
  });
  // 8 tasks times 1000 steps make 8000, and 8 times 50 steps of 2 make 800; a lost update would
  // leave less.
  EXPECT_EQ(text(run(db_.get("counter"))), "8000");
  EXPECT_EQ(text(run(db_.hget("h", "f"))), "800");
  // Each append adds one byte, so 8 times 50 appends give 400.
  EXPECT_EQ(run(db_.get("log")).value()->size(), 400u);
}

TEST_F(DataStoreTest, ConcurrentPopsHandOutEveryMemberOnce) {
  std::vector<std::string> members;
  for (int i = 0; i < 200; ++i) members.push_back("m" + std::to_string(i));
  ASSERT_TRUE(run(db_.sadd("s", members)));
  ASSERT_TRUE(run(db_.rpush("l", members)));
  std::mutex mutex;
  // Multisets keep duplicates, so a member handed out twice shows up in the count.
  std::multiset<std::string> from_set, from_list;
  testing::run_in_parallel(8, [&](int) -> asio::awaitable<void> {
    // 8 times 30 makes 240 pops for 200 members, so the last ones run against an empty set and
    // list.
    for (int i = 0; i < 30; ++i) {
      auto popped = co_await db_.spop("s", 1);
      auto element = co_await db_.pop("l", ListEnd::Left, 1);
      // Locked only after both awaits, so the mutex is not held while the coroutine is suspended.
      std::lock_guard guard(mutex);
      for (auto& m : popped.value()) from_set.insert(m);
      // An exhausted list answers with an absent value, which must not be dereferenced.
      if (element.value()) for (auto& m : **element) from_list.insert(m);
    }
  });
  EXPECT_EQ(from_set.size(), 200u);
  // 200 in total and 200 distinct together mean that nothing was handed out twice and nothing was
  // left over.
  EXPECT_EQ(std::set<std::string>(from_set.begin(), from_set.end()).size(), 200u);
  // Compared without order, since the tasks finish their pops in no fixed sequence.
  EXPECT_EQ(from_list, std::multiset<std::string>(members.begin(), members.end()));
}

// Values, list elements, set members and stream values never reach the file
// in the clear.
TEST_F(DataStoreTest, NoPlaintextValueReachesTheFile) {
  ASSERT_TRUE(run(db_.set("k", "PLAIN-STRING-VALUE")));
  ASSERT_TRUE(run(db_.hset("h", "f", "PLAIN-HASH-VALUE")));
  ASSERT_TRUE(run(db_.rpush("l", {"PLAIN-LIST-ELEMENT"})));
  ASSERT_TRUE(run(db_.sadd("s", {"PLAIN-SET-MEMBER"})));
  // The file is read directly below, so the writes must have reached it first.
  ASSERT_TRUE(run(db_.commit_durably()));
  { DataStore closed = std::move(db_); }
  // Opened only after the block above has taken over the store and closed it at its end.
  std::ifstream file(path_, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Keys and field names are stored plain.
  ASSERT_NE(bytes.find("H:h:f"), std::string::npos);
  // The search for the plain field name above guards these: in an empty or wrong file nothing
  // would be found, and the checks would pass without proving anything.
  for (std::string plain : {"PLAIN-STRING-VALUE", "PLAIN-HASH-VALUE", "PLAIN-LIST-ELEMENT", "PLAIN-SET-MEMBER"}) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  }
}

}  // namespace
}  // namespace nuvrakv
