/*
 * Exercises compaction and flushing on a real database file in a temporary directory. The tests
 * compare raw records before and after, look for leftover working files, reopen the file, and run
 * compaction against concurrent writers. The raw view matters because it also shows deadlines and
 * the single records of hashes, lists and sets, which the ordinary reads would not reveal one by
 * one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using testing::run;

class MaintenanceTest : public ::testing::Test {
 protected:
  // Copies the whole table in one read. A failure is reported with EXPECT, since gtest's ASSERT
  // macros cannot return from a function that yields a value.
  zelk::testing::Contents all_records() {
    zelk::testing::Contents records;
    EXPECT_TRUE(run(testing::raw_backend(db_).read([&](backend::ReadTable& t) {
      return t.walk_prefix("", [&](std::string& key, std::string& value) {
        records.emplace(key, value);
        return backend::Walk::Continue;
      });
    })));
    return records;
  }

  zelk::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db3.zelk";
  DataStore db_ = testing::open_backend_or_die(path_);
};

// With "data" never committed there is nothing to copy, so compaction reports the old size as the
// new one and removes its copy path. The size is above zero because opening already made the file.
TEST_F(MaintenanceTest, CompactOfADatabaseNeverWritten) {
  auto outcome = run(db_.compact()).value();
  EXPECT_EQ(outcome.old_size, outcome.new_size);
  EXPECT_GT(outcome.old_size, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db3.compact.tmp"));
}

// After deletions the file shrinks, every record reads back exactly as
// before, and neither working file is left.
TEST_F(MaintenanceTest, CompactShrinksAndKeepsEveryRecord) {
  // These 3000 values of 200 bytes, about 600 kB, are deleted again below, which leaves space for
  // the rewrite to give back.
  std::vector<std::pair<std::string, std::string>> filler;
  for (int i = 0; i < 3000; ++i) filler.emplace_back("junk" + std::to_string(i), std::string(200, 'x'));
  ASSERT_TRUE(run(db_.mset(filler)));
  ASSERT_TRUE(run(db_.set("k", "v")));
  // The deadline lies 1000 seconds ahead, so "k" cannot expire while the test runs.
  ASSERT_TRUE(run(db_.expire_at("k", now_millis() + 1000'000)));
  ASSERT_TRUE(run(db_.hset("h", "f", "hv")));
  ASSERT_TRUE(run(db_.rpush("l", {"a", "b"})));
  ASSERT_TRUE(run(db_.sadd("s", {"m"})));
  std::vector<std::string> junk;
  for (int i = 0; i < 3000; ++i) junk.push_back("junk" + std::to_string(i));
  ASSERT_EQ(run(db_.delete_keys(junk)).value(), 3000u);
  // Taken after the deletions, so the comparison would catch both a lost record and a deleted one
  // that came back.
  const auto before = all_records();
  // A stale copy from an earlier failed run is replaced.
  std::ofstream(dir_.path() / "db3.compact.tmp") << "stale";
  auto outcome = run(db_.compact());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_LT(outcome->new_size, outcome->old_size);
  EXPECT_EQ(outcome->new_size, std::filesystem::file_size(path_));
  EXPECT_EQ(all_records(), before);
  EXPECT_EQ(run(db_.get("k")).value(), "v");
  EXPECT_EQ(run(db_.lrange("l", 0, -1)).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db3.compact.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db3.backup"));
  // Writes after the swap reach the new file and outlive a reopen.
  ASSERT_TRUE(run(db_.set("after", "compact")));
  // The first store is closed before the same path is opened again, so the values below come from
  // the file and not from the old handle.
  run(db_.close());
  DataStore reopened = testing::open_backend_or_die(path_);
  EXPECT_EQ(run(reopened.get("after")).value(), "compact");
  EXPECT_EQ(run(reopened.get("k")).value(), "v");
}

TEST_F(MaintenanceTest, CompactWhileOthersWriteLosesNoWrite) {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (int i = 0; i < 500; ++i) seeds.emplace_back("seed" + std::to_string(i), "v");
  ASSERT_TRUE(run(db_.mset(seeds)));
  // Task 0 compacts three times while four tasks write 200 keys each. Task and round number make
  // every name distinct, so the total must be 500 + 800 = 1300.
  testing::run_in_parallel(5, [&](int task) -> asio::awaitable<void> {
    if (task == 0) {
      for (int round = 0; round < 3; ++round) EXPECT_TRUE(co_await db_.compact());
      co_return;
    }
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(co_await db_.set("w" + std::to_string(task) + "-" + std::to_string(i), "v"));
  });
  EXPECT_EQ(run(db_.dbsize()).value(), 500u + 4 * 200);
}

TEST_F(MaintenanceTest, FlushRemovesEveryRecord) {
  ASSERT_TRUE(run(db_.set("k", "v")));
  ASSERT_TRUE(run(db_.expire_at("k", now_millis() + 100'000)));
  ASSERT_TRUE(run(db_.rpush("l", {"a"})));
  ASSERT_TRUE(run(db_.flush_all()));
  EXPECT_TRUE(all_records().empty());
  // Flushing a table that is already empty must succeed too.
  ASSERT_TRUE(run(db_.flush_all()));
}

}  // namespace
}  // namespace nuvrakv
