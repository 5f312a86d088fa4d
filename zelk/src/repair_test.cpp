/*
 * Tests how database files are opened, recovered and reused, often by editing their bytes
 * directly. The crash tests copy a file while its database is open, so the copy has never been
 * closed, and then open that copy, sometimes with a damaged catalog. Others pin down the shape of
 * a new file, the lock on an open one, which files without the magic are created anew, and what
 * survives a reopen. The last test switches a file to format 3 and checks that its size levels off
 * under repeated overwrites.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zelk/src/database_core.h"
#include "zelk/src/database_file_image.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::Contents;
using testing::read_all;
using testing::TempDir;
using testing::write_pairs;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make a default iterator, which stands for the end of the stream.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Truncating matters when an image replaces a longer file, whose tail would otherwise remain.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Flips a byte inside the root page of the primary slot's table catalog.
void damage_primary_catalog(std::vector<std::uint8_t>& image) {
  // The ASSERT macros need a function that returns void. When one fails, only this helper returns
  // early; the calling test carries on with an undamaged image.
  auto header = DatabaseHeader::from_bytes(image);
  ASSERT_TRUE(header);
  const auto& root = header->primary().user_root;
  ASSERT_TRUE(root.has_value());
  auto extent = root->root.file_offset(header->page_size, header->region_header_pages, header->region_max_data_pages);
  // XOR with a nonzero value is certain to change the byte, and at() throws if the offset lies
  // outside the image.
  image.at(extent.offset + 12) ^= 0x5A;
}

// A copy of the file taken while the database is open: what a crash right
// after the last commit leaves behind.
class CrashCopy : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and members are initialized in
  // order of declaration.
  TempDir dir;
  std::string live = dir.file("db1.zelk");
  std::string copy = dir.file("db2.zelk");

  void commit_two_states(CommitDurability last) {
    auto db = testing::open_or_die(live);
    ASSERT_TRUE(write_pairs(db, {{"a", "1"}}, CommitDurability::Durable));
    ASSERT_TRUE(write_pairs(db, {{"b", "2"}}, last));
    // The copy is made while db is still open, so it lacks whatever a clean close writes. The
    // newest commit holds a and b, the one before it only a.
    write_file(copy, read_file(live));
  }
};

TEST_F(CrashCopy, UnclosedFileIsRepairedAndKeepsItsLastCommit) {
  commit_two_states(CommitDurability::Durable);
  auto db = DatabaseHandle::open(copy);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read_all(*db), (Contents{{"a", "1"}, {"b", "2"}}));
  // Writing after the repair makes the rebuilt allocators hand out pages.
  ASSERT_TRUE(write_pairs(*db, {{"c", "3"}}, CommitDurability::Durable));
}

TEST_F(CrashCopy, DamagedOnePhasePrimaryFallsBackToTheOlderSlot) {
  commit_two_states(CommitDurability::Durable);
  auto image = read_file(copy);
  damage_primary_catalog(image);
  write_file(copy, image);
  auto db = DatabaseHandle::open(copy);
  ASSERT_TRUE(db) << db.error().text();
  // Key b belonged to the damaged commit, so falling back loses it; a comes from the commit
  // before.
  EXPECT_EQ(read_all(*db), (Contents{{"a", "1"}}));
}

TEST_F(CrashCopy, DamagedTwoPhasePrimaryIsRefused) {
  // Only the kind of the last commit differs from the fallback test, so that alone turns the
  // fallback into a refusal.
  commit_two_states(CommitDurability::DurableTwoPhase);
  auto image = read_file(copy);
  damage_primary_catalog(image);
  write_file(copy, image);
  const auto before = read_file(copy);
  auto db = DatabaseHandle::open(copy);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "DB corrupted: Primary is corrupted despite 2-phase commit");
}

TEST_F(CrashCopy, PagesOfAnUncommittedTransactionAreFreeAfterRepair) {
  {
    auto db = testing::open_or_die(live);
    ASSERT_TRUE(write_pairs(db, {{"a", "1"}}, CommitDurability::Durable));
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_data_table();
    ASSERT_TRUE(table);
    // 3000 values of 200 bytes make 600000 bytes of data that no commit refers to.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(table->insert("junk" + std::to_string(i), std::string(200, 'x')));
    table->close();
    // The transaction is still open at this point, so the copy's last commit holds only a.
    write_file(copy, read_file(live));
  }
  const auto size = testing::file_size(copy);
  auto db = DatabaseHandle::open(copy);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read_all(*db), (Contents{{"a", "1"}}));
  testing::Pairs again;
  for (int i = 0; i < 3000; ++i) again.emplace_back("junk" + std::to_string(i), std::string(200, 'x'));
  ASSERT_TRUE(write_pairs(*db, again, CommitDurability::Durable));
  // The same 3000 rows are now committed, and the file may grow by 1 MiB at most, counted from its
  // size when copied.
  EXPECT_LE(testing::file_size(copy), size + 1024 * 1024);
}

TEST(DatabaseOpen, NewFileHasTheDocumentedShape) {
  TempDir dir;
  const auto path = dir.file("db1.zelk");
  {
    auto db = testing::open_or_die(path);
    EXPECT_EQ(testing::file_size(path), 1589248u);
    auto image = read_file(path);
    auto header = DatabaseHeader::from_bytes(image);
    ASSERT_TRUE(header);
    // The flag is set on disk for as long as the database is open. Leaving this scope closes it,
    // and the header read below must then have the flag cleared.
    EXPECT_TRUE(header->recovery_required);
    EXPECT_EQ(header->slots[0].version, 2);
    EXPECT_EQ(header->slots[1].version, 2);
    EXPECT_EQ(header->primary().transaction_id, 0u);
    // One order-0 page of region 0: the lowest free order-0 block of a new
    // 257-page region is the page after the first 256-page block.
    EXPECT_EQ(header->region_tracker, (PageId{0, 256, 0}));
    EXPECT_EQ(read_all(db), Contents{});
  }
  auto header = DatabaseHeader::from_bytes(read_file(path));
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->recovery_required);
}

TEST(DatabaseOpen, SecondOpenOfTheSameFileIsRefused) {
  TempDir dir;
  const auto path = dir.file("db1.zelk");
  // This handle has to stay alive during the second open, because it holds the lock that refuses
  // it.
  auto first = testing::open_or_die(path);
  auto second = DatabaseHandle::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
}

// The image an interrupted create leaves: header without the magic and the
// region headers, both written.
std::vector<std::uint8_t> create_without_magic() {
  // The memory file is shared, so it outlives the cached file in the inner scope and can be read
  // once that is gone.
  auto file = std::make_shared<testing::MemoryFile>();
  {
    CachedPageFile cached(std::make_unique<testing::MemoryStorage>(file), kPageSize, kReadCacheBytes,
                          kWriteBufferBytes);
    EXPECT_TRUE(create_database_image(cached));
  }
  auto image = file->snapshot();
  std::fill_n(image.begin(), kFileMagic.size(), 0);
  return image;
}

// A database of 100 keys whose first nine bytes were then zeroed.
std::vector<std::uint8_t> database_with_zeroed_magic() {
  TempDir dir;
  const auto path = dir.file("db1.zelk");
  {
    auto db = testing::open_or_die(path);
    testing::Pairs pairs;
    // 100 values of 3000 bytes give the file 300000 bytes of real data, which creating it anew
    // would lose.
    for (int i = 0; i < 100; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(3000, 'v'));
    EXPECT_TRUE(write_pairs(db, pairs, CommitDurability::Durable));
  }
  auto image = read_file(path);
  std::fill_n(image.begin(), kFileMagic.size(), 0);
  return image;
}

// Only what an interrupted create leaves is created anew; anything else
// without the magic is refused and left as it was.
TEST(DatabaseOpen, FilesWithoutTheMagic) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool created_anew;
  };
  std::vector<std::uint8_t> zero_start(4096, 0);
  // One nonzero byte beyond the magic is enough to tell this header from the all-zero one, which
  // is created anew.
  zero_start[100] = 7;
  std::vector<std::uint8_t> foreign(4096, 'x');
  const std::vector<Case> cases = {
      {"five zero bytes", {0, 0, 0, 0, 0}, true},
      {"a prefix of the magic", {kFileMagic.begin(), kFileMagic.begin() + 5}, true},
      {"five text bytes", {'h', 'e', 'l', 'l', 'o'}, false},
      {"an all-zero header", std::vector<std::uint8_t>(4096, 0), true},
      {"a create interrupted before its magic", create_without_magic(), true},
      {"zero magic before a header that is not the create's", zero_start, false},
      {"a database whose magic was zeroed", database_with_zeroed_magic(), false},
      {"foreign file", foreign, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so no file carries over from the case before.
    TempDir dir;
    const auto path = dir.file("db1.zelk");
    write_file(path, c.bytes);
    auto db = DatabaseHandle::open(path);
    if (c.created_anew) {
      ASSERT_TRUE(db) << c.what << ": " << db.error().text();
      ASSERT_TRUE(write_pairs(*db, {{"k", "v"}}, CommitDurability::Durable)) << c.what;
    } else {
      ASSERT_FALSE(db) << c.what;
      EXPECT_EQ(db.error().text(), "I/O error: invalid data") << c.what;
      // A refusal must come before any write: the file is compared byte for byte with what was put
      // there.
      EXPECT_EQ(read_file(path), c.bytes) << c.what << ": the file was touched";
    }
  }
}

TEST(DatabaseOpen, CleanCloseKeepsEverythingAcrossReopens) {
  TempDir dir;
  const auto path = dir.file("db1.zelk");
  for (int round = 0; round < 3; ++round) {
    auto db = testing::open_or_die(path);
    // Keys carry their round number, so rounds add up instead of overwriting: 0 keys are found at
    // first, then 100, then 200.
    EXPECT_EQ(read_all(db).size(), static_cast<std::size_t>(round * 100));
    testing::Pairs pairs;
    for (int i = 0; i < 100; ++i) pairs.emplace_back("r" + std::to_string(round) + "k" + std::to_string(i), "v");
    // The commit is not durable, so the next round finds these keys only if the close at the end
    // of this one keeps them.
    ASSERT_TRUE(write_pairs(db, pairs, CommitDurability::NonDurable));
  }
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A file whose commit slots say format 3 keeps its freed pages in the system
// tables instead of the legacy freed tree.
TEST(Format3, WritesReopensAndReclaims) {
  TempDir dir;
  const auto path = dir.file("db1.zelk");
  { auto db = testing::open_or_die(path); }
  {
    auto image = read_file(path);
    auto header = DatabaseHeader::from_bytes(image);
    ASSERT_TRUE(header);
    // Both slots are changed, so the format is the same whichever of them is primary.
    for (auto& slot : header->slots) slot.version = FILE_FORMAT_VERSION3;
    auto bytes = header->to_bytes(true);
    std::copy(bytes.begin(), bytes.end(), image.begin());
    write_file(path, image);
  }
  Contents expected;
  std::uint64_t size_after_warmup = 0;
  for (int round = 0; round < 30; ++round) {
    auto db = testing::open_or_die(path);
    EXPECT_EQ(db.core().store()->format_version(), FILE_FORMAT_VERSION3);
    ASSERT_EQ(read_all(db), expected) << "round " << round;
    testing::Pairs pairs;
    // Every round rewrites the same 300 keys with another letter: a in round 0, z in round 25, a
    // again in round 26. Neighboring rounds differ, so a stale value would show up in the next
    // comparison.
    for (int i = 0; i < 300; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(100, 'a' + round % 26));
    for (auto durability : {CommitDurability::NonDurable, CommitDurability::Durable}) {
      ASSERT_TRUE(write_pairs(db, pairs, durability));
    }
    expected = Contents(pairs.begin(), pairs.end());
    // Six rounds let the size settle. Later ones may exceed it by a tenth at most, so a baseline
    // of 2000000 bytes allows 2200000; pages that were never reclaimed would add up.
    if (round == 5) size_after_warmup = testing::file_size(path);
    if (round > 5) {
      EXPECT_LE(testing::file_size(path), size_after_warmup + size_after_warmup / 10);
    }
    // In rounds 9, 19 and 29 the file is copied while open, so format 3 goes through recovery as
    // well.
    if (round % 10 == 9) {
      write_file(dir.file("copy.zelk"), read_file(path));
      auto copy = DatabaseHandle::open(dir.file("copy.zelk"));
      ASSERT_TRUE(copy) << copy.error().text();
      EXPECT_EQ(read_all(*copy), expected);
    }
  }
}

}  // namespace
}  // namespace zelk
