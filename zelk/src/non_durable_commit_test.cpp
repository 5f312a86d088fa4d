#include <gtest/gtest.h>

#include <random>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::MemoryFile;

// In-memory storage that counts the bytes written to it.
class CountingStorage final : public RawStorage {
 public:
  explicit CountingStorage(std::shared_ptr<MemoryFile> file) : inner_(std::move(file)) {}
  std::string debug_text() const override { return "CountingStorage"; }
  IoResult<std::uint64_t> byte_length() const override { return inner_.byte_length(); }
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override {
    return inner_.read_at(offset, length);
  }
  IoResult<void> resize(std::uint64_t length) override { return inner_.resize(length); }
  IoResult<void> sync(bool eventual) override { return inner_.sync(eventual); }
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    written += data.size();
    return inner_.write_at(offset, data);
  }
  std::uint64_t written = 0;

 private:
  testing::MemoryStorage inner_;
};

// Non-durable commits write nothing: the durable commit after them writes
// the pages live then, once each, however often later commits replaced them.
// With `defer` that commit leaves its write-out owed and writes nothing
// itself; completing the owed write-out writes those pages.
void expect_only_live_pages_written(bool defer) {
  auto memory = std::make_shared<MemoryFile>();
  auto storage = std::make_shared<CountingStorage>(memory);
  auto core = open_database_storage(storage);
  ASSERT_TRUE(core) << core.error().text();
  DatabaseHandle db(std::move(*core));
  testing::Contents expected;
  testing::Pairs base;
  for (int k = 0; k < 4000; ++k) base.emplace_back("key" + std::to_string(k), std::string(40, 'a'));
  ASSERT_TRUE(testing::write_pairs(db, base, CommitDurability::Durable));
  expected.insert(base.begin(), base.end());

  const std::uint64_t before = storage->written;
  std::mt19937 random(7);
  for (int commit = 0; commit < 60; ++commit) {
    testing::Pairs pairs;
    for (int i = 0; i < 50; ++i) {
      pairs.emplace_back("key" + std::to_string(random() % 4000), std::string(40, 'b' + commit % 20));
    }
    ASSERT_TRUE(testing::write_pairs(db, pairs, CommitDurability::NonDurable));
    for (const auto& [k, v] : pairs) expected[k] = v;
  }
  EXPECT_EQ(storage->written, before);
  EXPECT_EQ(testing::read_all(db), expected);

  ASSERT_TRUE(testing::write_pairs(db, {}, CommitDurability::Durable, {}, defer));
  if (defer) {
    EXPECT_EQ(storage->written, before);
    auto owed = db.owed_sync();
    ASSERT_TRUE(owed);
    ASSERT_TRUE(owed->complete());
    EXPECT_EQ(testing::read_all(db), expected);
  }
  const std::uint64_t file_bytes = memory->bytes.size();
  // Written one commit at a time, the 3,000 changes above rewrote several
  // times the whole file.
  EXPECT_LT(storage->written - before, file_bytes);
  db.close();

  auto reopened = open_database_storage(std::make_shared<testing::MemoryStorage>(memory));
  ASSERT_TRUE(reopened) << reopened.error().text();
  DatabaseHandle again(std::move(*reopened));
  EXPECT_EQ(testing::read_all(again), expected);
}

TEST(NonDurableCommits, WriteNothingUntilTheDurableCommitWritesWhatIsLive) { expect_only_live_pages_written(false); }

TEST(NonDurableCommits, AnOwedWriteOutWritesOnlyWhatIsLiveWhenItIsCompleted) { expect_only_live_pages_written(true); }

// What a power loss leaves after non-durable commits is the last durable
// commit, whole.
TEST(NonDurableCommits, APowerLossLeavesTheLastDurableCommit) {
  auto memory = std::make_shared<MemoryFile>();
  auto after_power_loss = std::make_shared<MemoryFile>();
  testing::Contents durable;
  {
    auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(memory));
    ASSERT_TRUE(core) << core.error().text();
    DatabaseHandle db(std::move(*core));
    for (int round = 0; round < 5; ++round) {
      testing::Pairs pairs;
      for (int k = 0; k < 300; ++k) pairs.emplace_back("k" + std::to_string(k), std::to_string(round));
      const auto durability = round == 2 ? CommitDurability::Durable : CommitDurability::NonDurable;
      ASSERT_TRUE(testing::write_pairs(db, pairs, durability));
      if (round == 2) durable = testing::read_all(db);
    }
    std::lock_guard lock(memory->mutex);
    after_power_loss->bytes = memory->durable;  // the power goes before the close
  }
  auto reopened = open_database_storage(std::make_shared<testing::MemoryStorage>(after_power_loss));
  ASSERT_TRUE(reopened) << reopened.error().text();
  DatabaseHandle db(std::move(*reopened));
  EXPECT_EQ(testing::read_all(db), durable);
}

}  // namespace
}  // namespace zelk
