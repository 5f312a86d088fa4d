/*
 * Exercises the page store through its public calls on an in-memory file, from allocation and
 * growth through commits, injected failures and closing. Each test builds a StoreFixture, which
 * keeps its own handles on the file's bytes and on the fault plan, so a test can compare what the
 * store reports with what reached the file, even after the store is gone. Faults are armed only
 * after the store has opened, so opening succeeds. The last test mixes these operations at random
 * and checks them against its own map of live pages.
 */
#include "zelk/src/tree_store/page_store/page_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/testing/page_store_fixture.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {
namespace {

using testing::FaultInjectingStorage;
using testing::FaultPlan;
using testing::MemoryFile;
using testing::MemoryStorage;
using testing::PageStoreOptions;
using testing::StorageOp;

// Must equal the page size of the stores built here, since sizes and file offsets below are
// computed from it.
constexpr std::uint64_t kPage = 4096;

// memory and plan have default initializers, so both exist before the constructor body hands them
// to the storage. They are shared with the store and outlive store.reset(), which lets a test
// inspect the file after the close.
struct StoreFixture {
  explicit StoreFixture(PageStoreOptions options = {}) {
    store = testing::new_page_store(
        std::make_unique<FaultInjectingStorage>(std::make_unique<MemoryStorage>(memory), plan), options);
  }
  // Decodes the header from the file's current bytes, while header_copy() gives the store's
  // in-memory one. The two differ after a non-durable commit.
  DatabaseHeader file_header() {
    auto bytes = memory->snapshot();
    auto header = DatabaseHeader::from_bytes(std::span(bytes).first(DatabaseHeader::kSize));
    EXPECT_TRUE(header.has_value());
    return *header;
  }
  std::uint64_t file_len() { return memory->snapshot().size(); }
  // Returns just the id and lets go of the page itself, so a later free or read does not meet a
  // page still held by the test. With track set to false the page stays out of
  // allocated_since_commit().
  PageId allocate(std::size_t bytes, bool track = true) {
    auto page = store->allocate(bytes, track);
    EXPECT_TRUE(page.has_value());
    return page->page_id();
  }

  std::shared_ptr<MemoryFile> memory = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  std::shared_ptr<PageStore> store;
  PageTrackerState ignore = PageTrackerState::ignore();
};

// The tests only compare these roots as values and never walk a tree from them, so the page needs
// no valid contents.
TreeRoot root_at(PageId page, std::uint64_t length = 1) { return TreeRoot{page, 999, length}; }

TEST(PageStore, AllocationOrderFollowsTheSize) {
  StoreFixture f;
  struct Case {
    std::size_t bytes;
    std::uint8_t order;
  };
  // The order is the smallest k for which kPage << k holds the request: 3 pages round up to 4,
  // order 2, and 9 pages to 16, order 4. Zero bytes still take one page.
  const Case cases[] = {{0, 0}, {1, 0}, {kPage, 0}, {kPage + 1, 1}, {3 * kPage, 2}, {9 * kPage, 4}};
  for (const Case& c : cases) {
    auto page = f.store->allocate(c.bytes, true);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->page_id().order, c.order) << c.bytes;
    EXPECT_EQ(page->size(), kPage << c.order);
    EXPECT_TRUE(std::all_of(page->bytes().begin(), page->bytes().end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(f.store->is_uncommitted(page->page_id()));
  }
  // The untracked page is neither reported as uncommitted nor counted, so the set still holds one
  // page per case.
  EXPECT_FALSE(f.store->is_uncommitted(f.allocate(1, false)));
  EXPECT_EQ(f.store->allocated_since_commit().size(), std::size(cases));
}

TEST(PageStore, APageLargerThanARegionIsRefused) {
  PageStoreOptions small;
  small.region_capacity = 64;
  small.initial_usable_bytes = 64 * kPage;
  StoreFixture f(small);
  // 65 pages round up to order 7, which is 128 pages, more than the 64 a region can hold. Growing
  // the file could not help, so the request is refused.
  auto page = f.store->allocate(65 * kPage, true);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().is<StorageFailure::Corrupted>());
  // Order 6 is exactly a whole region. Region 0 already holds the tracker page, so this block has
  // to come from a region added by growth.
  EXPECT_EQ(f.allocate(64 * kPage).order, 6);
}

TEST(PageStore, FirstAllocationWithoutRoomGrowsTheFile) {
  StoreFixture f;
  const std::uint64_t first_len = f.file_len();
  // That is 388 pages of 4096 bytes: 1 for the database header, 130 for the region header and 257
  // for data.
  ASSERT_EQ(first_len, 1'589'248u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(seen.insert(f.allocate(1).to_packed()).second);
  EXPECT_EQ(f.file_len(), first_len) << "page 0 holds the region tracker, 256 more fit";
  PageId grown = f.allocate(1);
  // The first growth doubles the trailing region from 257 to 514 data pages, and index 257 is the
  // first page past the old end.
  EXPECT_EQ(grown, (PageId{0, 257, 0}));
  EXPECT_EQ(f.file_len(), (1 + 130 + 514) * kPage);
  EXPECT_EQ(f.memory->durable.size(), (1 + 130 + 514) * kPage) << "the growth is durable before a header names it";
  EXPECT_EQ(f.store->header_copy().trailing_region_pages, 514u);
  auto read = f.store->read_page(grown, ReadHint::MaybeUncommitted);
  ASSERT_TRUE(read.has_value());
}

TEST(PageStore, AFailedGrowthLeavesTheLayoutAndSetsNeedsRecovery) {
  StoreFixture f;
  // Uses up the 256 free pages, so the next allocation has to resize the file.
  for (int i = 0; i < 256; ++i) f.allocate(1);
  f.plan->fail_nth(StorageOp::Resize, 1);
  auto page = f.store->allocate(1, true);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().is<StorageFailure::Io>());
  EXPECT_TRUE(f.store->needs_recovery());
  EXPECT_TRUE(f.store->io_failed());
  // The layout must not count pages the file never got, so it stays at 257.
  EXPECT_EQ(f.store->header_copy().trailing_region_pages, 257u);
  // The plan fails one resize only; this second refusal comes from the remembered error, not from
  // a new fault.
  EXPECT_EQ(f.store->allocate(1, true).error().text(),
            "Previous I/O error occurred. Please close and re-open the database.");
  f.store->rollback_uncommitted_pages();  // must not end the process
}

TEST(PageStore, UncommittedPagesAreFreedAtOnceAndNeverWritten) {
  StoreFixture f;
  PageId page;
  {
    // The inner scope releases the page before it is freed below.
    auto ref = f.store->allocate(1, true);
    ASSERT_TRUE(ref.has_value());
    page = ref->page_id();
    std::fill(ref->bytes_mut().begin(), ref->bytes_mut().end(), 0xAB);
  }
  // The arguments are the page size, the region's header pages and the region capacity in pages.
  // The offset is worked out before the free, to look at the raw file bytes afterwards.
  const auto offset = page.file_offset(4096, 130, 1u << 20).offset;
  f.store->free_page(page, f.ignore);
  EXPECT_FALSE(f.store->is_uncommitted(page));
  // Flushing pushes out whatever is still buffered, so a zero byte at the offset shows that the
  // free dropped the 0xAB contents rather than merely delaying them.
  ASSERT_TRUE(f.store->file().flush_write_buffer().has_value());
  EXPECT_EQ(f.memory->snapshot()[offset], 0);
  EXPECT_EQ(f.allocate(1), page) << "the freed page is handed out again";
}

TEST(PageStore, CommittedPagesAreNotFreedAsUncommitted) {
  StoreFixture f;
  PageId page = f.allocate(1);
  ASSERT_TRUE(f.store->commit(root_at(page), std::nullopt, std::nullopt, 1, false, false).has_value());
  EXPECT_FALSE(f.store->is_uncommitted(page));
  // The commit emptied the set of uncommitted pages, so the call returns false and must leave the
  // page allocated; the next allocation would otherwise be able to return it.
  EXPECT_FALSE(f.store->free_if_uncommitted(page, f.ignore));
  EXPECT_NE(f.allocate(1), page);
  PageId fresh = f.allocate(1);
  EXPECT_TRUE(f.store->free_if_uncommitted(fresh, f.ignore));
}

TEST(PageStore, RollbackReturnsEveryUncommittedPage) {
  StoreFixture f;
  PageId first = f.allocate(1);
  // Sizes run from 0 to 19000 bytes, the last needing 5 pages and so order 3. The rollback
  // therefore has to return blocks of several orders, not just single pages.
  for (int i = 0; i < 20; ++i) f.allocate(static_cast<std::size_t>(i) * 1000);
  f.store->rollback_uncommitted_pages();
  EXPECT_TRUE(f.store->allocated_since_commit().empty());
  EXPECT_EQ(f.allocate(1), first);
}

TEST(PageStore, PageTrackerRecordsAreForgottenOnRelease) {
  StoreFixture f;
  PageTrackerState tracker = PageTrackerState::track();
  PageId page = f.allocate(1);
  tracker.record(page);
  // A tracker that kept the id would still list a page that may since have been handed out again.
  f.store->free_page(page, tracker);
  EXPECT_TRUE(std::get<PageTrackerState::Track>(tracker.value).pages.empty());
}

TEST(PageStore, PageIdsOutsideTheFileAreCorruptionNotReads) {
  StoreFixture f;
  // The file has one region of 257 pages. Index 600 is past its end, regions 1 and 0xFFFFF do not
  // exist, order 25 is far larger than the region, and index 1 << 19 at order 1 starts at page 1
  // << 20.
  const PageId bad[] = {{0, 600, 0}, {1, 0, 0}, {0, 0, 25}, {0, 1u << 19, 1}, {0xFFFFF, 3, 0}};
  for (PageId page : bad) {
    auto read = f.store->read_page(page, ReadHint::Committed);
    ASSERT_FALSE(read.has_value()) << page.text();
    EXPECT_TRUE(read.error().is<StorageFailure::Corrupted>()) << page.text();
    EXPECT_FALSE(f.store->page_mut(page).has_value()) << page.text();
  }
  // A bad id is rejected without counting as an I/O failure, so the store stays usable.
  EXPECT_FALSE(f.store->io_failed());
}

// Marking must return an error for a page already in use, a region that does not exist (7) or an
// index past the 257 data pages (300), because these ids can come from file contents.
TEST(PageStore, MarkPageAllocatedRefusesWhatADamagedFileMayName) {
  StoreFixture f;
  ASSERT_TRUE(f.store->mark_page_allocated(PageId{0, 5, 0}).has_value());
  EXPECT_FALSE(f.store->mark_page_allocated(PageId{0, 5, 0}).has_value()) << "two trees sharing a page";
  EXPECT_FALSE(f.store->mark_page_allocated(f.store->header_copy().region_tracker).has_value()) << "the tracker page";
  EXPECT_FALSE(f.store->mark_page_allocated(PageId{7, 0, 0}).has_value());
  EXPECT_FALSE(f.store->mark_page_allocated(PageId{0, 300, 0}).has_value());
  // Releasing a page that is not allocated leaves the state unchanged.
  f.store->release_page(PageId{0, 9, 3}, f.ignore);
  // The release above named pages 72 to 79, which are free (index 9 at order 3), and this one
  // names a region that does not exist.
  f.store->release_page(PageId{9, 9, 0}, f.ignore);
  EXPECT_EQ(f.allocate(1), (PageId{0, 4, 0})) << "the split around page 5 left page 4 free";
}

TEST(PageStore, NonDurableCommitStaysInMemoryUntilTheNextDurableOne) {
  StoreFixture f;
  PageId a = f.allocate(1);
  ASSERT_TRUE(f.store->non_durable_commit(root_at(a), std::nullopt, std::nullopt, 1).has_value());
  // After a non-durable commit the store reads its roots from the secondary slot in memory, while
  // the primary slot, in memory and in the file, keeps transaction 0.
  EXPECT_EQ(f.store->user_root(), root_at(a));
  EXPECT_EQ(f.store->last_committed_txn_id().value(), 1u);
  EXPECT_TRUE(f.store->allocated_since_commit().empty());
  DatabaseHeader on_disk = f.file_header();
  EXPECT_FALSE(on_disk.primary().user_root.has_value());
  EXPECT_EQ(on_disk.primary().transaction_id, 0u);

  PageId b = f.allocate(1);
  // The new commit reuses the secondary slot, replacing the non-durable roots there, and then
  // makes it primary: slot 1 - 0 = 1. Passing a as the system root keeps the two roots
  // distinguishable.
  ASSERT_TRUE(f.store->commit(root_at(b), root_at(a), std::nullopt, 2, false, false).has_value());
  on_disk = f.file_header();
  EXPECT_EQ(on_disk.primary_slot, 1);
  EXPECT_EQ(on_disk.primary().user_root, root_at(b));
  EXPECT_EQ(on_disk.primary().system_root, root_at(a));
  EXPECT_EQ(on_disk.primary().transaction_id, 2u);
  EXPECT_FALSE(on_disk.two_phase_commit);
  EXPECT_FALSE(on_disk.repair_info.primary_corrupted);
  EXPECT_EQ(f.store->user_root(), root_at(b));
}

TEST(PageStore, CommitPhasesAndSyncs) {
  for (bool two_phase : {false, true}) {
    StoreFixture f;
    // Opening the store may sync too, so the count is taken as a difference from here.
    const std::uint64_t syncs = f.plan->calls(StorageOp::Sync);
    PageId a = f.allocate(1);
    ASSERT_TRUE(f.store->commit(root_at(a), std::nullopt, std::nullopt, 1, true, two_phase).has_value());
    // Two-phase commit syncs once after filling the secondary slot and again after making it
    // primary. One-phase commit writes both steps and syncs once.
    EXPECT_EQ(f.plan->calls(StorageOp::Sync) - syncs, two_phase ? 2u : 1u);
    EXPECT_EQ(f.file_header().two_phase_commit, two_phase);
    EXPECT_EQ(f.store->used_two_phase_commit(), two_phase);
    EXPECT_EQ(f.memory->durable, f.memory->snapshot()) << "everything is durable after a commit";
  }
}

TEST(PageStore, AFailedSyncIsReportedAndTheNextWriteIsRefused) {
  StoreFixture f;
  PageId a = f.allocate(1);
  // The count starts at this call, so the sync inside the commit is the one that fails.
  f.plan->fail_nth(StorageOp::Sync, 1);
  auto committed = f.store->commit(root_at(a), std::nullopt, std::nullopt, 1, false, false);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().text(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(f.store->needs_recovery());
  // commit() replaces the in-memory header only after all its writes succeed.
  EXPECT_EQ(f.store->user_root(), std::nullopt) << "the in-memory header stays at the previous commit";
  EXPECT_EQ(f.store->file().check_io().error().text(),
            "Previous I/O error occurred. Please close and re-open the database.");
}

TEST(PageStore, FailuresAtEveryStepOfACommitLeaveTheDurableFileAtACommittedState) {
  for (StorageOp op : {StorageOp::Write, StorageOp::Sync}) {
    // A two-phase commit syncs twice, so nth 3 and 4 lie beyond its syncs and cover the case where
    // the commit succeeds.
    for (std::uint64_t nth = 1; nth <= 4; ++nth) {
      StoreFixture f;
      PageId a = f.allocate(1);
      // Puts transaction 1 durably in place, the state a failed second commit has to fall back to.
      ASSERT_TRUE(f.store->commit(root_at(a), std::nullopt, std::nullopt, 1, false, true).has_value());
      PageId b = f.allocate(1);
      f.plan->fail_nth(op, nth);
      auto committed = f.store->commit(root_at(b), std::nullopt, std::nullopt, 2, false, true);
      // Reads the durable bytes, not the snapshot, since those are what a crash would leave.
      auto durable = DatabaseHeader::from_bytes(std::span(f.memory->durable).first(DatabaseHeader::kSize));
      ASSERT_TRUE(durable.has_value());
      EXPECT_FALSE(durable->repair_info.primary_corrupted);
      const auto id = durable->primary().transaction_id;
      // Transaction 2 may be durable only if the commit reported success; a failed commit must
      // leave 1 as primary.
      EXPECT_TRUE(id == 1 || (id == 2 && committed.has_value())) << "op " << int(op) << " nth " << nth;
    }
  }
}

TEST(PageStore, CommitGivesFreePagesAtTheEndBack) {
  PageStoreOptions small;
  small.region_capacity = 64;
  small.initial_usable_bytes = 64 * kPage;
  {  // The single region free but for its tracker page 0: half of the free pages go.
    StoreFixture f(small);
    ASSERT_EQ(f.store->header_copy().region_tracker, (PageId{0, 0, 0}));
    const std::uint64_t before = f.file_len();
    ASSERT_TRUE(f.store->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).has_value());
    // 63 pages are free at the end, at least half of 64, so 63 / 2 = 31 go and 33 stay.
    EXPECT_EQ(f.store->header_copy().trailing_region_pages, 64u - 31u);
    EXPECT_EQ(f.file_len(), before - 31 * kPage);
    EXPECT_EQ(f.file_header().trailing_region_pages, 33u);
  }
  {  // Less than half free at the end: nothing changes.
    StoreFixture f;
    // With 200 pages and the tracker in use, at most 56 of 257 are free, below the threshold of
    // 257 / 2 = 128.
    for (int i = 0; i < 200; ++i) f.allocate(1);
    const std::uint64_t before = f.file_len();
    ASSERT_TRUE(f.store->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).has_value());
    EXPECT_EQ(f.file_len(), before);
  }
  {  // A whole free last region of a multi-region file goes at once.
    StoreFixture f(small);
    std::vector<PageId> pages;
    // Region 0 has room for 63 single pages beside the tracker, so 100 pages need a second region.
    for (int i = 0; i < 100; ++i) pages.push_back(f.allocate(1));
    const DatabaseHeader grown = f.store->header_copy();
    ASSERT_EQ(grown.full_region_count, 2u);
    ASSERT_EQ(grown.trailing_region_pages, 0u);
    const std::uint64_t before = f.file_len();
    for (PageId p : pages) f.store->free_page(p, f.ignore);
    ASSERT_TRUE(f.store->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).has_value());
    EXPECT_EQ(f.store->header_copy().full_region_count, 1u);
    // Dropping a region also drops its header pages. Region 0 is now mostly free as well but keeps
    // its size, as one commit looks only at the last region.
    EXPECT_EQ(f.file_len(), before - (64 + grown.region_header_pages) * kPage);
    EXPECT_EQ(f.file_header().full_region_count, 1u);
  }
}

TEST(PageStore, CleanCloseClearsRecoveryRequired) {
  for (std::uint8_t version : {FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3}) {
    PageStoreOptions options;
    options.format_version = version;
    StoreFixture f(options);
    ASSERT_TRUE(f.store->set_recovery_required().has_value());
    EXPECT_TRUE(f.file_header().recovery_required);
    PageId a = f.allocate(1);
    ASSERT_TRUE(f.store->commit(root_at(a), std::nullopt, std::nullopt, 1, false, false).has_value());
    // This page is still uncommitted at the close, which must clear the flag all the same.
    f.allocate(3 * kPage);
    // The fixture holds the store's only handle here, so resetting it runs the close.
    f.store.reset();
    const DatabaseHeader closed = f.file_header();
    EXPECT_FALSE(closed.recovery_required);
    EXPECT_EQ(closed.primary().user_root, root_at(a));
    // Only format 2 writes region headers at the close, so only there can the allocator be read
    // back from the file. Region 0 starts right after the header page, with the allocator's length
    // at offset 4 and its bytes at offset 8.
    if (version == FILE_FORMAT_VERSION2) {
      auto bytes = f.memory->snapshot();
      const std::uint64_t region0 = kPage;
      ASSERT_EQ(bytes[region0], 1);
      const std::uint32_t n = le::u32(bytes, region0 + 4);
      auto allocator = BuddyAllocator::from_bytes(std::span(bytes).subspan(region0 + 8, n));
      ASSERT_TRUE(allocator.has_value());
      EXPECT_TRUE(allocator->is_allocated(a.index, 0));
      // The close frees the tracker page and takes one again before it writes the allocators, so
      // the saved state must show it as allocated.
      EXPECT_TRUE(allocator->is_allocated(closed.region_tracker.index, closed.region_tracker.order));
    }
  }
}

TEST(PageStore, AStoreThatNeedsRecoveryClosesWithoutTouchingTheFile) {
  StoreFixture f;
  ASSERT_TRUE(f.store->set_recovery_required().has_value());
  f.allocate(1);
  f.store->set_needs_recovery(true);
  const auto before = f.memory->snapshot();
  // Counting writes as well as comparing bytes also catches a write that would store identical
  // contents.
  const std::uint64_t writes = f.plan->calls(StorageOp::Write);
  f.store.reset();
  EXPECT_EQ(f.plan->calls(StorageOp::Write), writes);
  EXPECT_EQ(f.memory->snapshot(), before);
  // The flag has to stay set in the file, so that the next open repairs it.
  EXPECT_TRUE(f.file_header().recovery_required);
}

TEST(PageStore, ClearRecoveryEndsARepair) {
  StoreFixture f;
  f.store->set_needs_recovery(true);
  // Clears both the flag in the file's header and the in-memory one that makes commits assert.
  ASSERT_TRUE(f.store->clear_recovery().has_value());
  EXPECT_FALSE(f.store->needs_recovery());
  EXPECT_FALSE(f.file_header().recovery_required);
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Random allocations of mixed sizes, frees, rollbacks and commits: live
// pages never overlap, and each reads back the bytes written into it, also
// after commits that give pages back and file growth that moves nothing.
TEST(PageStore, RandomizedPagesKeepTheirBytes) {
  // Regions of 256 pages and a start of 64 make the run grow the file several times and add
  // regions.
  PageStoreOptions small;
  small.region_capacity = 256;
  small.initial_usable_bytes = 64 * kPage;
  StoreFixture f(small);
  // A fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
  std::mt19937_64 rng(99);
  std::map<std::uint64_t, PageId> committed;    // by file offset
  std::map<std::uint64_t, PageId> uncommitted;  // by file offset
  // The fill byte depends on the id alone, so the expected contents need not be stored. Different
  // ids can share a byte, which is why overlap is checked separately.
  auto tag = [](PageId p) { return static_cast<std::uint8_t>(p.to_packed() * 131 + 7); };
  // 256 must match small.region_capacity, or offsets beyond region 0 come out wrong.
  auto extent = [&](PageId p) { return p.file_offset(4096, f.store->header_copy().region_header_pages, 256); };
  // In maps sorted by offset only the two neighbours can overlap: the next page must start at or
  // after this one's end, and the previous one must end at or before its start. Call it before
  // adding the page to a map, or the page collides with itself. A failed ASSERT leaves only the
  // lambda, not the test.
  auto check_disjoint = [&](PageId p) {
    auto e = extent(p);
    for (auto* set : {&committed, &uncommitted}) {
      auto next = set->lower_bound(e.offset);
      if (next != set->end()) {
        ASSERT_GE(next->first, e.offset + e.length) << p.text();
      }
      if (next != set->begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + extent(prev->second).length, e.offset) << p.text();
      }
    }
  };
  TransactionId txn = 0;
  for (int step = 0; step < 1500; ++step) {
    // Of 20 values, 9 allocate, 4 free an uncommitted page, 3 free a committed one, 1 rolls back
    // and 3 commit. A free whose map is empty falls through: 9 to 12 try a committed page next,
    // and with none there either they commit.
    const int action = static_cast<int>(rng() % 20);
    if (action < 9) {
      // Requests reach 4 * 4096 + 4095 = 20479 bytes, or 5 pages, so orders 0 to 3 occur.
      auto page = f.store->allocate((rng() % 5) * kPage + rng() % kPage, true);
      ASSERT_TRUE(page.has_value());
      check_disjoint(page->page_id());
      std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), tag(page->page_id()));
      uncommitted[extent(page->page_id()).offset] = page->page_id();
    } else if (action < 13 && !uncommitted.empty()) {
      auto it = std::next(uncommitted.begin(), static_cast<long>(rng() % uncommitted.size()));
      ASSERT_TRUE(f.store->free_if_uncommitted(it->second, f.ignore));
      uncommitted.erase(it);
    } else if (action < 16 && !committed.empty()) {
      auto it = std::next(committed.begin(), static_cast<long>(rng() % committed.size()));
      // A refusal must leave the page allocated, since free_page releases it right after.
      ASSERT_FALSE(f.store->free_if_uncommitted(it->second, f.ignore));
      f.store->free_page(it->second, f.ignore);
      committed.erase(it);
    } else if (action == 16) {
      f.store->rollback_uncommitted_pages();
      uncommitted.clear();
    } else {
      const bool durable = rng() % 2;
      // Only the chosen branch is evaluated, so txn rises by exactly one per commit of either
      // kind.
      auto done = durable ? f.store->commit(std::nullopt, std::nullopt, std::nullopt, ++txn, false, rng() % 2)
                          : f.store->non_durable_commit(std::nullopt, std::nullopt, std::nullopt, ++txn);
      ASSERT_TRUE(done.has_value());
      // Non-durable commits move pages over too: after one, a rollback no longer frees them.
      committed.insert(uncommitted.begin(), uncommitted.end());
      uncommitted.clear();
    }
    if (step % 100 == 99) {
      for (auto* set : {&committed, &uncommitted}) {
        for (auto& [offset, page] : *set) {
          // MaybeUncommitted is used because the sweep covers both maps.
          auto read = f.store->read_page(page, ReadHint::MaybeUncommitted);
          ASSERT_TRUE(read.has_value()) << page.text();
          ASSERT_TRUE(std::all_of(read->bytes().begin(), read->bytes().end(),
                                  [&](std::uint8_t b) { return b == tag(page); }))
              << page.text() << " lost its bytes at step " << step;
        }
      }
    }
  }
  EXPECT_GT(f.store->num_regions(), 1u) << "the run grows the file past one region";
}

}  // namespace
}  // namespace zelk
