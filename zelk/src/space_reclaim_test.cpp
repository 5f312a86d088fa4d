/*
 * Writes the same 1000 keys in 200 rounds and watches the file size, once with one durable commit
 * per round and once with ten smaller commits. The size after round 10 is the yardstick for the
 * later rounds, and a final read checks that all the keys are still there.
 */
#include <gtest/gtest.h>

#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

// Overwriting the same keys must reuse the pages older versions freed.
TEST(SpaceReclaim, OverwritingKeysKeepsTheFileSize) {
  struct Case {
    const char* what;
    CommitDurability durability;
    int keys_per_commit;
  };
  const Case cases[] = {
      {"one durable commit per round", CommitDurability::Durable, 1000},
      {"non-durable commits, every tenth durable", CommitDurability::NonDurable, 100},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir.file("db1.zelk");
    auto db = testing::open_or_die(path);
    std::uint64_t size_after_round_10 = 0;
    for (int round = 0; round < 200; ++round) {
      for (int first = 0; first < 1000; first += c.keys_per_commit) {
        testing::Pairs pairs;
        for (int i = first; i < first + c.keys_per_commit; ++i) {
          pairs.emplace_back("key" + std::to_string(i), std::string(100, static_cast<char>('a' + round % 26)));
        }
        // With 100 keys per commit the quotient runs from 0 to 9, so the tenth commit of a round
        // is durable. With 1000 keys it is always 0, and the case's own durability applies.
        const bool last_of_ten = (first / c.keys_per_commit) % 10 == 9;
        ASSERT_TRUE(testing::write_pairs(db, pairs, last_of_ten ? CommitDurability::Durable : c.durability))
            << c.what;
      }
      // Growth is free up to this point; from round 11 on the file may exceed this size by at most
      // a tenth.
      if (round == 10) size_after_round_10 = testing::file_size(path);
      if (round > 10) {
        ASSERT_LE(testing::file_size(path), size_after_round_10 + size_after_round_10 / 10)
            << c.what << ", round " << round;
      }
    }
    EXPECT_EQ(testing::read_all(db).size(), 1000u) << c.what;
  }
}

}  // namespace
}  // namespace zelk
