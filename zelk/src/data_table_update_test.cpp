// TableWriter::update over "data": the choice sees the stored text, its
// answer is refused as an insert's would be, and a refusal leaves the
// transaction going on.

#include <gtest/gtest.h>

#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::read_all;
using testing::TempDir;

// Exercises TableWriter::update against a fresh database file for each test. Both tests store a
// starting pair, call update inside one write transaction, close the table, commit and read the
// whole table back, so they check what reached the database as well as what update answered.
class DataTableUpdate : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after the directory, so it is destroyed first and the file is closed before the
  // directory goes.
  DatabaseHandle db = testing::open_or_die(dir.file("db1.zelk"));
};

TEST_F(DataTableUpdate, TheChoiceSeesTheStoredTextAndItsAnswerIsStored) {
  ASSERT_TRUE(testing::write_pairs(db, {{"counter", "41"}}, CommitDurability::Durable));
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_data_table();
  ASSERT_TRUE(table);
  // The view that step returns points into this string, so it has to live on until update has used
  // the answer.
  std::string next;
  const auto step = [&](std::optional<std::string_view> old) -> std::optional<std::string_view> {
    // A stored "41" becomes "42"; an absent key starts at "0".
    next = std::to_string(old ? std::stoi(std::string(*old)) + 1 : 0);
    return next;
  };
  auto present = table->update("counter", step);
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  auto absent = table->update("other", step);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // An empty answer leaves the stored value alone, and update still says true because the key was
  // present.
  auto kept = table->update("counter", [](std::optional<std::string_view>) { return std::optional<std::string_view>(); });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  table->close();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(read_all(db), (testing::Contents{{"counter", "42"}, {"other", "0"}}));
}

TEST_F(DataTableUpdate, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(testing::write_pairs(db, {{"k", "v"}}, CommitDurability::Durable));
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_data_table();
  ASSERT_TRUE(table);
  bool asked = false;
  const auto bad = [&](std::optional<std::string_view>) {
    asked = true;
    // E2 opens a three-byte UTF-8 sequence but only one more byte follows.
    return std::optional<std::string_view>("v\xE2\x82");
  };
  auto value = table->update("k", bad);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "The value being inserted is not valid UTF-8");
  EXPECT_TRUE(asked);
  asked = false;
  // 80 is a continuation byte with no lead byte. The key is refused before the choice is called,
  // so asked stays false.
  auto key = table->update("k\x80", bad);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "The key being inserted is not valid UTF-8");
  EXPECT_FALSE(asked);
  ASSERT_TRUE(table->insert("kept", "yes"));
  table->close();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(read_all(db), (testing::Contents{{"k", "v"}, {"kept", "yes"}}));
}

}  // namespace
}  // namespace zelk
