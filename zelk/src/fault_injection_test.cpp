/*
 * Runs the database on in-memory files whose writes, syncs and resizes can be made to fail, then
 * checks the error reported and what a later open finds. A MemoryFile holds two images, the bytes
 * written so far and the bytes made durable; the tests copy one out, wrap it in a new file and
 * reopen that, which stands for a restart. Alongside the real commits they build the expected
 * contents as plain maps. Faults are armed after the open, through a plan shared with the storage,
 * so the setup itself runs undisturbed.
 */
#include <gtest/gtest.h>

#include "zelk/src/allocator_state.h"
#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/write_txn.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/table_definition.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::Contents;
using testing::FaultPlan;
using testing::MemoryFile;
using testing::StorageOp;

// Both images start equal, as if the whole file had been synced. The copy into `bytes` has to come
// before the move into `durable`, which empties the argument.
std::shared_ptr<MemoryFile> file_with(std::vector<std::uint8_t> bytes) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = bytes;
  file->durable = std::move(bytes);
  return file;
}

// The caller keeps its own reference to `plan`, so it can arm or clear faults while the database
// is open. Without a plan the storage is used bare.
std::expected<DatabaseHandle, DatabaseOpenFailure> open_memory(std::shared_ptr<MemoryFile> file,
                                                               std::shared_ptr<FaultPlan> plan = nullptr) {
  std::shared_ptr<RawStorage> storage = std::make_shared<testing::MemoryStorage>(std::move(file));
  if (plan) {
    // The wrapper owns its inner storage through a unique_ptr, so the shared one made above cannot
    // be passed in. A second MemoryStorage is built on the same file, fetched back from the first
    // because `file` has already been moved from.
    storage = std::make_shared<testing::FaultInjectingStorage>(std::make_unique<testing::MemoryStorage>(
                                                                   static_cast<testing::MemoryStorage&>(*storage).file()),
                                                               std::move(plan));
  }
  ASSIGN_OR_RETURN(auto core, open_database_storage(std::move(storage)));
  return DatabaseHandle(std::move(core));
}

// Opens a private copy of the image, so whatever this open repairs or writes on closing does not
// reach the caller's file. A failed open is recorded as a test failure and gives empty contents,
// which lets the caller go on to its next check.
Contents contents_of(std::vector<std::uint8_t> image) {
  auto db = open_memory(file_with(std::move(image)));
  if (!db) {
    ADD_FAILURE() << "reopen: " << db.error().text();
    return {};
  }
  return testing::read_all(*db);
}

// The step number is part of the key, so steps add keys and do not overwrite each other. Step 1
// gives "s1k0" to "s1k599", each with 500 times 'b', which makes 300,000 bytes of values a step.
testing::Pairs step_pairs(int step) {
  testing::Pairs pairs;
  for (int i = 0; i < 600; ++i) {
    pairs.emplace_back("s" + std::to_string(step) + "k" + std::to_string(i), std::string(500, 'a' + step));
  }
  return pairs;
}

// A failing write, sync or resize gives an error, refuses later writes with
// the previous-I/O text, and leaves a file that reopens at the last durable
// commit (and, with the bytes written so far, at that commit or the one that
// failed).
TEST(FaultInjection, FailedFileOperationsLeaveTheLastDurableCommit) {
  struct Case {
    StorageOp op;
    std::uint64_t nth;
  };
  std::vector<Case> cases;
  for (std::uint64_t n : {1, 2, 3, 7, 20, 60, 200}) cases.push_back({StorageOp::Write, n});
  for (std::uint64_t n : {1, 2, 3, 4}) cases.push_back({StorageOp::Sync, n});
  for (std::uint64_t n : {1, 2}) cases.push_back({StorageOp::Resize, n});

  auto base = std::make_shared<MemoryFile>();
  {
    auto db = open_memory(base);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(testing::write_pairs(*db, {{"base", "1"}}, CommitDurability::Durable));
  }
  // Taken once the handle is gone, so that the image includes what its close wrote. Every case
  // starts from this same image.
  const auto base_image = base->snapshot();

  int failures_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " call " << c.nth);
    auto file = file_with(base_image);
    auto plan = std::make_shared<FaultPlan>();
    Contents durable{{"base", "1"}};
    Contents attempted = durable;
    bool failed = false;
    {
      auto db = open_memory(file, plan);
      ASSERT_TRUE(db) << db.error().text();
      // Armed after the open, so that the count begins with the workload's own operations.
      plan->fail_nth(c.op, c.nth);
      for (int step = 0; step < 7 && !failed; ++step) {
        const auto pairs = step_pairs(step);
        // The step joins `attempted` before its outcome is known. If step 3 fails, `durable` holds
        // the base and steps 0 and 1 while `attempted` also has 2 and 3; a file showing step 2
        // without step 3 would match neither.
        attempted.insert(pairs.begin(), pairs.end());
        const auto durability = step % 2 ? CommitDurability::Durable : CommitDurability::NonDurable;
        auto written = testing::write_pairs(*db, pairs, durability);
        if (!written) {
          failed = true;
          EXPECT_TRUE(written.error().text().starts_with("I/O error: ") ||
                      written.error().is<StorageFailure::PreviousIo>())
              << written.error().text();
          auto next = db->begin_write();
          ASSERT_FALSE(next);
          EXPECT_EQ(next.error().text(), "Previous I/O error occurred. Please close and re-open the database.");
        } else if (durability == CommitDurability::Durable) {
          // A durable commit also carries the non-durable ones before it, so the whole of
          // `attempted` becomes durable: after step 1 that is steps 0 and 1.
          durable = attempted;
        }
      }
    }
    failures_seen += failed;
    std::vector<std::uint8_t> durable_image;
    {
      std::lock_guard lock(file->mutex);
      durable_image = file->durable;
    }
    if (failed) {
      EXPECT_EQ(contents_of(durable_image), durable);
      const auto written_image = contents_of(file->snapshot());
      EXPECT_TRUE(written_image == durable || written_image == attempted);
    } else {
      // The last step, 6, is non-durable. It is still expected here because the handle was closed
      // at the end of the block above, before this snapshot.
      EXPECT_EQ(contents_of(file->snapshot()), attempted);
    }
  }
  // There are 13 cases, and one with a high call number may finish the workload before its fault
  // is due. The bound keeps the test from passing with hardly any fault having struck.
  EXPECT_GE(failures_seen, 10);
}

// A tree change that fails part-way (here on a damaged leaf) marks the
// transaction failed: its commit returns the error and writes nothing.
TEST(FaultInjection, FailedTreeOperationOnlyAborts) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::write_pairs(*db, {{"a", "1"}}, CommitDurability::Durable));
  }
  auto image = file->snapshot();
  auto header = DatabaseHeader::from_bytes(image);
  ASSERT_TRUE(header);
  // A page id turns into a file offset only together with the layout, which is read from the
  // image's own header.
  auto extent_of = [&](PageId page) {
    return page.file_offset(header->page_size, header->region_header_pages, header->region_max_data_pages);
  };
  // Finds the page to damage by walking the raw image: primary header slot, catalog root, the
  // single table's definition, then that table's root.
  const auto catalog = extent_of(header->primary().user_root->root);
  std::span<const std::uint8_t> catalog_page(image.data() + catalog.offset, catalog.length);
  auto leaf = LeafView::open(catalog_page, header->primary().user_root->root, kCatalogTypes);
  ASSERT_TRUE(leaf);
  auto definition = parse_table_definition(leaf->entry(0)->value, "data");
  ASSERT_TRUE(definition && definition->root);
  image[extent_of(definition->root->root).offset + 4] = 0xFF;  // the first key now ends past the page

  auto damaged = file_with(image);
  auto db = open_memory(damaged);
  ASSERT_TRUE(db) << db.error().text();
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_data_table();
  ASSERT_TRUE(table);
  auto inserted = table->insert("b", "2");
  ASSERT_FALSE(inserted);
  table->close();
  // Taken after the failed insert and right before the commit, so a difference below could come
  // only from the commit.
  const auto before = damaged->snapshot();
  auto committed = txn->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), inserted.error().text());
  EXPECT_EQ(damaged->snapshot(), before);
  EXPECT_TRUE(db->begin_write()) << "an aborted transaction does not block the next one";
}

// close() answers the failure of either layer of the close, and the file
// it leaves reopens (through repair) with every durable commit.
TEST(FaultInjection, CloseReportsItsFailure) {
  struct Case {
    const char* what;
    CommitDurability last;  // a non-durable last commit makes the close commit
    StorageOp failing;
  };
  const Case cases[] = {
      {"the close's commit fails to sync", CommitDurability::NonDurable, StorageOp::Sync},
      {"the page store's close fails to write", CommitDurability::Durable, StorageOp::Write},
      {"the page store's close fails to sync", CommitDurability::Durable, StorageOp::Sync},
  };
  for (const Case& c : cases) {
    auto file = std::make_shared<MemoryFile>();
    auto plan = std::make_shared<FaultPlan>();
    auto db = open_memory(file, plan);
    ASSERT_TRUE(db) << c.what;
    ASSERT_TRUE(testing::write_pairs(*db, step_pairs(0), CommitDurability::Durable)) << c.what;
    ASSERT_TRUE(testing::write_pairs(*db, step_pairs(1), c.last)) << c.what;
    // Armed after both commits, so that the first matching operation to fail belongs to the close.
    plan->fail_nth(c.failing, 1, true);
    auto closed = db->close();
    ASSERT_FALSE(closed) << c.what;
    EXPECT_TRUE(closed.error().is<StorageFailure::Io>()) << c.what << ": " << closed.error().text();
    plan->clear();
    Contents expected;
    for (const auto& [k, v] : step_pairs(0)) expected[k] = v;
    // A non-durable step 1 has no promise to survive a failed close, so it is left out. The loop
    // below checks key by key and does not compare whole maps, which lets the file hold step 1
    // anyway.
    if (c.last == CommitDurability::Durable) {
      for (const auto& [k, v] : step_pairs(1)) expected[k] = v;
    }
    const Contents reopened = contents_of(file->snapshot());
    for (const auto& [k, v] : expected) ASSERT_EQ(reopened.at(k), v) << c.what;
  }
  auto db = open_memory(std::make_shared<MemoryFile>());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->close()) << "a clean close answers success";
}

// A crash after the close's last commit but before the file is marked
// closed leaves the saved allocator state current: the next open loads it
// instead of repairing.
TEST(FaultInjection, CrashAfterTheCloseCommitLoadsTheSavedAllocatorState) {
  auto file = std::make_shared<MemoryFile>();
  std::vector<std::uint8_t> crashed;
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::write_pairs(*db, step_pairs(0), CommitDurability::Durable));
    ASSERT_TRUE(testing::write_pairs(*db, step_pairs(1), CommitDurability::NonDurable));
    // Performs the close's last commit by hand, which allows the file to be copied before the real
    // close marks it closed.
    auto close_commit = db->core().begin_write();
    ASSERT_TRUE(close_commit);
    (*close_commit)->set_quick_repair();
    ASSERT_TRUE((*close_commit)->commit());
    close_commit->reset();
    // Declared after `db`, the lock is released before `db` is destroyed and closes on this same
    // file. That close comes after the copy and does not show in `crashed`.
    std::lock_guard lock(file->mutex);
    crashed = file->durable;
  }
  auto header = DatabaseHeader::from_bytes(crashed);
  ASSERT_TRUE(header);
  // Shows that the copy is not marked closed; on a closed file the check for a skipped repair
  // would prove nothing.
  ASSERT_TRUE(header->recovery_required);
  ASSERT_TRUE(header->two_phase_commit);

  auto db = open_memory(file_with(crashed));
  ASSERT_TRUE(db) << db.error().text();
  // Asked before any write, because the next durable commit drops the saved state, as the end of
  // the test checks.
  auto current = saved_allocator_state_is_current(db->core().store());
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current) << "the open repaired instead of loading the saved state";
  Contents expected;
  // Step 1 was committed as non-durable, but the close's commit made it durable too.
  for (int step : {0, 1}) {
    for (const auto& [k, v] : step_pairs(step)) expected[k] = v;
  }
  EXPECT_EQ(testing::read_all(*db), expected);
  EXPECT_EQ(db->core().store()->header_copy().region_tracker, header->region_tracker)
      << "the region-tracker page moved: the old one would leak";
  ASSERT_TRUE(testing::write_pairs(*db, step_pairs(2), CommitDurability::Durable));
  current = saved_allocator_state_is_current(db->core().store());
  ASSERT_TRUE(current);
  EXPECT_FALSE(*current) << "the first durable commit deletes the saved state";
}

}  // namespace
}  // namespace zelk
