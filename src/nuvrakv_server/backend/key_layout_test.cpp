/*
 * Pins the exact text of the backend's record keys and the kind read back from a key, then checks
 * on a real database that names sharing a prefix keep their records apart. The first test uses no
 * storage. The fixture writes a list, a set and a stream under longer names before each of the
 * others, which then work on the shorter names "a" and "s".
 */
#include "src/nuvrakv_server/backend/key_layout.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using testing::run;
using Strings = std::vector<std::string>;

// The kind follows from the prefix with its colon: bare "TTL" and "XG" are ordinary string keys,
// while "H:" is a hash field though nothing follows. An empty hash name still gets its separator,
// hence "H::f".
TEST(KeyLayout, RecordKeysAndKinds) {
  EXPECT_EQ(backend::expiry_key("k"), "TTL:k");
  EXPECT_EQ(backend::hash_field_key("k", "f"), "H:k:f");
  EXPECT_EQ(backend::hash_field_key("", "f"), "H::f");
  EXPECT_EQ(backend::set_member_key("k", "c"), "S:k:c");
  EXPECT_EQ(backend::list_meta_key("k"), "L:k:_meta");
  EXPECT_EQ(backend::list_element_key("k", -1), "L:k:-1");
  EXPECT_EQ(backend::stream_meta_key("k"), "X:k:_meta");
  EXPECT_EQ(backend::stream_entry_prefix("k"), "X:k:");
  EXPECT_EQ(backend::consumer_prefix("k", "g"), "XC:k:g:");
  EXPECT_EQ(backend::pending_prefix("k", "g"), "XP:k:g:");
  using backend::RecordKind;
  struct Case {
    std::string key;
    RecordKind kind;
  };
  for (const auto& c : std::vector<Case>{{"k", RecordKind::StringValue},
                                         {"TTL", RecordKind::StringValue},
                                         {"TTL:k", RecordKind::ExpiryDeadline},
                                         {"H:", RecordKind::HashField},
                                         {"XG", RecordKind::StringValue},
                                         {"XG:k:g", RecordKind::ConsumerGroup},
                                         {"XP:k:g:1-1", RecordKind::PendingEntry},
                                         {"X:k:_meta", RecordKind::StreamRecord}}) {
    EXPECT_EQ(backend::record_kind(c.key), c.kind) << c.key;
  }
}

// The records of a list, set or stream named "a:b" begin with the prefix of
// the one named "a"; no operation on "a" takes them for its own.
class RecordOwnershipTest : public ::testing::Test {
 protected:
  // Set "a:b" stores "S:a:b:other member", which begins with "S:a:", the prefix of set "a". The
  // stream "s:1" is written as raw records, and "X:s:1:5-0" likewise begins with "X:s:".
  void SetUp() override {
    ASSERT_TRUE(run(db_.rpush("a:5", {"other list"})));
    ASSERT_TRUE(run(db_.sadd("a:b", {"other member"})));
    ASSERT_TRUE(run(testing::raw_backend(db_).write([](backend::WriteTable& t) -> BackendResult<void> {
      if (auto done = t.insert("X:s:1:5-0", "f\0v"); !done) return done;
      return t.insert("X:s:1:_meta", "5:0:1:1:5-0:0-0");
    })));
  }

  zelk::testing::TempDir dir_;
  DataStore db_ = testing::open_backend_or_die(dir_.path() / "db1.zelk");
};

TEST_F(RecordOwnershipTest, ReadsOfAShorterKeySeeNoneOfItsRecords) {
  EXPECT_EQ(run(db_.key_type("a")).value(), std::nullopt);
  EXPECT_EQ(run(db_.smembers("a")).value(), Strings{});
  EXPECT_EQ(run(db_.scard("a")).value(), 0u);
  EXPECT_EQ(run(db_.spop("a", 10)).value(), Strings{});
  EXPECT_EQ(run(db_.llen("a")).value(), 0);
  EXPECT_TRUE(run(db_.stream_range("s", "-", "+", std::nullopt)).value().empty());
  // With a member of its own, "a" has "S:a:mine" next to "S:a:b:other member", and only the first
  // may come back.
  ASSERT_TRUE(run(db_.sadd("a", {"mine"})));
  EXPECT_EQ(run(db_.smembers("a")).value(), Strings{"mine"});
}

TEST_F(RecordOwnershipTest, DeleteOfAShorterKeyLeavesThem) {
  ASSERT_TRUE(run(db_.rpush("a", {"mine"})));
  ASSERT_TRUE(run(db_.sadd("a", {"mine"})));
  // A list and a set both exist under "a" here; deleting the name removes both yet counts it once.
  EXPECT_EQ(run(db_.delete_keys({"a"})).value(), 1u);
  EXPECT_EQ(run(db_.lrange("a:5", 0, -1)).value(), Strings{"other list"});
  EXPECT_EQ(run(db_.smembers("a:b")).value(), Strings{"other member"});
  EXPECT_EQ(run(db_.llen("a")).value(), 0);
  EXPECT_EQ(run(db_.scard("a")).value(), 0u);
  // LREM of "a" rewrites its own list only.
  ASSERT_TRUE(run(db_.rpush("a", {"x", "y"})));
  EXPECT_EQ(run(db_.lrem("a", 0, "x")).value(), 1u);
  EXPECT_EQ(run(db_.lrange("a:5", 0, -1)).value(), Strings{"other list"});
}

}  // namespace
}  // namespace nuvrakv
