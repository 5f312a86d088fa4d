/*
 * Checks the LMDB wrapper against real temporary environments: error texts, the lifetime of an
 * environment, point operations and cursor walks. Results nest an optional inside an expected, so
 * the tests tell a failed call from a successful one that found nothing. A death test covers the
 * mix-up of two environments, which stops the process instead of returning an error.
 */
#include "lorpex/src/lmdb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "lorpex/src/testing/temp_env.h"

namespace lorpex {
namespace {

using testing::TempEnvironment;

ByteBuffer text(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

TEST(LmdbErrorTest, TextsByKind) {
  EXPECT_EQ(LmdbError::from_code(MDB_MAP_FULL).text(), "MDB_MAP_FULL: Environment mapsize limit reached");
  EXPECT_EQ(LmdbError::from_code(MDB_KEYEXIST).kind(), LmdbError::Kind::Code);
  EXPECT_EQ(LmdbError::from_code(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(LmdbError::from_code(ENOENT).kind(), LmdbError::Kind::Io);
  EXPECT_EQ(LmdbError::decoding({"bad"}).text(), "error while decoding: bad");
  EXPECT_EQ(LmdbError::environment_already_open().text(),
            "environment already open in this program; close it to be able to open it again with "
            "different options");
  EXPECT_EQ(LmdbError::map_size_not_page_multiple(1000, 4096).text(),
            "map size (1000) must be a multiple of the system page size (4096)");
}

TEST(LmdbTest, AnEnvironmentIsOpenAtMostOnceUntilItsLastHolderLetsGo) {
  TempEnvironment env;
  auto again = Environment::open(env.dir());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), LmdbError::Kind::EnvironmentAlreadyOpen);
  EXPECT_EQ(Environment::open(env.dir() / "missing").error().text(), "No such file or directory (os error 2)");
  // The test never creates "odd", yet the expected error is about the map size, so the size has to
  // be checked before the path is opened.
  EXPECT_EQ(Environment::open(env.dir() / "odd", {.map_size = 1000}).error().kind(),
            LmdbError::Kind::MapSizeNotPageMultiple);

  std::filesystem::path dir = env.dir() / "second";
  std::filesystem::create_directory(dir);
  // Declared outside the block so that the transaction outlives the Environment handle it was
  // begun on.
  std::optional<ReadTxn> txn;
  {
    auto second = Environment::open(dir);
    ASSERT_TRUE(second.has_value());
    txn.emplace(*second->begin_read());
  }
  EXPECT_FALSE(Environment::open(dir).has_value());  // the transaction still holds it
  // Dropping the transaction aborts it and releases the last hold on the environment, so the next
  // open succeeds.
  txn.reset();
  EXPECT_TRUE(Environment::open(dir).has_value());
}

TEST(LmdbTest, PointOperationsReportAbsenceAsNone) {
  TempEnvironment env;
  WriteTxn txn = env.write();
  ByteBuffer key = text("k"), value = text("v");
  // The arrow goes through the expected, so has_value() here asks the inner optional: the read
  // succeeded and found no entry.
  EXPECT_FALSE(get(txn, env.db(), key)->has_value());
  EXPECT_EQ(del(txn, env.db(), key), false);
  ASSERT_TRUE(put(txn, env.db(), key, value));
  auto stored = get(txn, env.db(), key);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(ByteBuffer((*stored)->begin(), (*stored)->end()), value);
  // The refused put leaves the transaction usable: the count, the delete and the commit below
  // still have to succeed in it.
  EXPECT_EQ(put(txn, env.db(), key, value, MDB_NOOVERWRITE).error().text(),
            "MDB_KEYEXIST: Key/data pair already exists");
  EXPECT_EQ(stat(txn, env.db())->entries, 1u);
  EXPECT_EQ(del(txn, env.db(), key), true);
  ASSERT_TRUE(txn.commit());
}

TEST(LmdbTest, CursorsWalkInKeyOrderAndDeleteUnderTheCursor) {
  TempEnvironment env;
  WriteTxn txn = env.write();
  // Inserted out of order, so a sorted walk can only come from LMDB's key order.
  for (std::string_view k : {"b", "d", "a", "c"}) ASSERT_TRUE(put(txn, env.db(), text(k), text(k)));
  auto cursor = Cursor::open(txn, env.db());
  ASSERT_TRUE(cursor.has_value());
  std::string walked;
  // Starts at "b", which skips "a", and stops on an error as well as at the end of the database.
  for (auto entry = cursor->set_range(text("b")); entry && *entry; entry = cursor->next()) {
    walked += static_cast<char>((*entry)->key[0]);
    // Deleting "c" in mid-walk must not make next() skip "d": the walk still reads "bcd", and
    // three of the four entries remain.
    if ((*entry)->key[0] == 'c') {
      EXPECT_EQ(cursor->delete_current(), true);
    }
  }
  EXPECT_EQ(walked, "bcd");
  EXPECT_EQ(stat(txn, env.db())->entries, 3u);
  EXPECT_FALSE(cursor->set_range(text("e"))->has_value());
}

TEST(LmdbDeathTest, ADatabaseOfAnotherEnvironmentStopsTheProcess) {
  TempEnvironment a, b;
  ReadTxn txn = a.read();
  ByteBuffer key = text("k");
  // Database numbers are local to an environment and can coincide, so the check has to rest on the
  // environment identity kept in Database.
  EXPECT_DEATH((void)get(txn, b.db(), key), "The database environment doesn't match the transaction's environment");
}

}  // namespace
}  // namespace lorpex
