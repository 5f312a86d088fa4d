/*
 * The tests run a CachedPageFile over a file held in memory, with a fault-injecting storage
 * between the two that counts each kind of call and fails a chosen one. An expectation therefore
 * has three places to look: the bytes a read returns, the file's bytes as written or as synced,
 * and the number of storage calls made, which tells memory from file. Small budgets, given in
 * pages, force eviction and early writes at predictable points. Two tests have threads read while
 * the main thread writes and flushes. The last two leave the page file aside and drive the read
 * epoch and the eviction queue directly.
 */
#include "zelk/src/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/tree_store/page_store/read_epoch.h"

namespace zelk {
namespace {

using testing::FaultInjectingStorage;
using testing::FaultPlan;
using testing::MemoryFile;
using testing::MemoryStorage;
using testing::StorageOp;

// Every offset below is a page number times this, so page 3 starts at byte 12288.
constexpr std::uint64_t kPage = 4096;

// A 16-page file whose page p is filled with the byte p + 1.
struct CachedFileFixture {
  // The default budgets of 1 MiB each hold 256 pages, so a test that handles a few single pages
  // meets neither eviction nor early writes unless it passes smaller ones.
  explicit CachedFileFixture(std::uint64_t read_budget = 1 << 20, std::uint64_t write_budget = 1 << 20,
                             CachedPageFile::WriteBudget mode = CachedPageFile::WriteBudget::Own) {
    // The content is put straight into the memory file, past the storage, so the plan's call
    // counts still stand at zero when a test begins. The fill p + 1 makes page 0 differ from a
    // zeroed page.
    memory->bytes.resize(16 * kPage);
    for (std::size_t p = 0; p < 16; ++p) std::fill_n(memory->bytes.begin() + p * kPage, kPage, p + 1);
    // The page file owns its storage, but the memory and the plan are shared with it, so a test
    // can inspect bytes and schedule failures after handing them over.
    file = std::make_unique<CachedPageFile>(
        std::make_unique<FaultInjectingStorage>(std::make_unique<MemoryStorage>(memory), plan), kPage, read_budget,
        write_budget, mode);
  }
  // Buffers page p filled with `fill`, released at once.
  void write(std::uint64_t p, std::uint8_t fill) {
    // Overwrite mode reads nothing from the file, so this helper adds no Read call to the counts.
    // The handle ends on return, which gives the buffer back to the write buffer. A failed
    // assertion leaves this helper, not the calling test.
    auto page = file->write_page(p * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), fill);
  }
  // These initializers run before the constructor's body, which relies on both objects. The file
  // is declared last and so is destroyed first.
  std::shared_ptr<MemoryFile> memory = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  std::unique_ptr<CachedPageFile> file;
};

TEST(CachedPageFile, ReadsAPageFromTheFileOnceUntilResize) {
  CachedFileFixture f;
  for (int i = 0; i < 3; ++i) {
    auto page = f.file->read(3 * kPage, kPage, ReadHint::Committed);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((**page)[0], 4);
  }
  // One miss and two hits. A hit makes no storage call, so the count is what shows that the cache
  // answered.
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 1u);
  EXPECT_EQ(f.file->read_cache_bytes(), kPage);
  // The length is unchanged at 16 pages, yet the resize still empties the read cache. That is the
  // difference from growing the file.
  ASSERT_TRUE(f.file->resize(16 * kPage).has_value());
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  ASSERT_TRUE(f.file->read(3 * kPage, kPage, ReadHint::Committed).has_value());
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 2u);
}

TEST(CachedPageFile, GrowingTheFileKeepsTheReadCache) {
  CachedFileFixture f;
  ASSERT_TRUE(f.file->read(3 * kPage, kPage, ReadHint::Committed).has_value());
  ASSERT_TRUE(f.file->grow(20 * kPage).has_value());
  EXPECT_EQ(f.memory->bytes.size(), 20 * kPage);
  auto kept = f.file->read(3 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((**kept)[0], 4);
  auto added = f.file->read(18 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(added.has_value());
  // Page 18 lies past the old end at page 16, so it holds the zeros the growth added and not the
  // 19 that the fixture's pattern would give.
  EXPECT_EQ((**added)[0], 0);
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 2u) << "only the new page came from the file";
}

TEST(CachedPageFile, ReadBudgetSmallerThanAPageStillAnswers) {
  // A budget of 100 bytes cannot hold a page of 4096. The read must still return the page, just
  // without keeping it, so the second read goes to the file again.
  CachedFileFixture f(100);
  auto page = f.file->read(2 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((**page)[kPage - 1], 3);
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  ASSERT_TRUE(f.file->read(2 * kPage, kPage, ReadHint::Committed).has_value());
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 2u);
}

// Covers the three places a written page's first content can come from: zeros, the read cache's
// image, or the file.
TEST(CachedPageFile, WritePageContent) {
  CachedFileFixture f;
  {
    auto fresh = f.file->write_page(5 * kPage, kPage, true);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->bytes()[0], 0) << "overwrite of an uncached page starts from zeros";
  }
  // Puts page 6 into the read cache, so that the overwrite below starts from that image and shows
  // 7 where page 5 showed 0.
  ASSERT_TRUE(f.file->read(6 * kPage, kPage, ReadHint::Committed).has_value());
  {
    auto from_cache = f.file->write_page(6 * kPage, kPage, true);
    ASSERT_TRUE(from_cache.has_value());
    EXPECT_EQ(from_cache->bytes()[0], 7) << "a cached copy of the same length is reused";
  }
  {
    auto from_file = f.file->write_page(7 * kPage, kPage, false);
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->bytes()[0], 8);
    from_file->bytes_mut()[0] = 0xEE;
  }
  // The page is not committed yet, so the reader has to ask with the hint that lets the write
  // buffer answer.
  auto buffered = f.file->read(7 * kPage, kPage, ReadHint::MaybeUncommitted);
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ((**buffered)[0], 0xEE);
  EXPECT_EQ(f.memory->bytes[7 * kPage], 8) << "nothing reaches the file before a flush";
  buffered->reset();
  ASSERT_TRUE(f.file->flush(false).has_value());
  // The durable copy is checked here because a flush syncs after writing. Tests that stop short of
  // a sync look at the written bytes instead.
  EXPECT_EQ(f.memory->durable[7 * kPage], 0xEE);
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
}

// A published page is committed: readers find it in memory, even once the
// read cache dropped it, and it reaches the file only at the next flush. A
// page handed out again before then is never written in its published form.
TEST(CachedPageFile, PublishedPagesAreReadFromMemoryUntilTheFlushWritesThem) {
  CachedFileFixture f;
  f.write(4, 0x41);
  f.write(5, 0x51);
  ASSERT_TRUE(f.file->publish_write_buffer().has_value());
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u);
  EXPECT_EQ(f.file->unwritten_bytes(), 2 * kPage);
  // With the read cache emptied, the next read can be answered from memory only by the pages
  // published but not yet written. The zero Read calls below confirm that it was.
  f.file->clear_read_cache();
  auto published = f.file->read(4 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ((**published)[0], 0x41);
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 0u);
  published->reset();

  f.write(5, 0x52);  // handed out again: the published 0x51 is dead
  ASSERT_TRUE(f.file->publish_write_buffer().has_value());
  f.file->cancel_pending_write(4 * kPage);  // freed: never written
  ASSERT_TRUE(f.file->flush(false).has_value());
  // Three images were published, 0x41, 0x51 and 0x52, but just the last is written: 0x51 was
  // replaced and 0x41 cancelled. Page 4 therefore keeps its original byte 5 on the file.
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 1u);
  EXPECT_EQ(f.memory->durable[4 * kPage], 5);
  EXPECT_EQ(f.memory->durable[5 * kPage], 0x52);
  EXPECT_EQ(f.file->unwritten_bytes(), 0u);
}

TEST(CachedPageFile, PublishedPagesGoOutAtOncePastTheWriteBudget) {
  // The write budget is two pages. Two published pages just fit and stay in memory; the third
  // makes three, and then the whole set goes out, not merely the page in excess.
  CachedFileFixture f(1 << 20, 2 * kPage);
  f.write(1, 0x11);
  f.write(2, 0x22);
  ASSERT_TRUE(f.file->publish_write_buffer().has_value());
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u);
  f.write(3, 0x33);
  ASSERT_TRUE(f.file->publish_write_buffer().has_value());
  EXPECT_EQ(f.memory->bytes[1 * kPage], 0x11);
  EXPECT_EQ(f.memory->bytes[2 * kPage], 0x22);
  EXPECT_EQ(f.memory->bytes[3 * kPage], 0x33);
  EXPECT_EQ(f.file->unwritten_bytes(), 0u);
}

// A failed flush keeps every page pending: committed ones are still read.
TEST(CachedPageFile, AFailedFlushKeepsPublishedPagesReadable) {
  CachedFileFixture f;
  f.write(6, 0x66);
  ASSERT_TRUE(f.file->publish_write_buffer().has_value());
  f.plan->fail_nth(StorageOp::Write, 1);
  EXPECT_FALSE(f.file->flush(false).has_value());
  // Dropping the read cache's copy makes the read depend on the page still being pending. The hint
  // must be Committed, since the sticky failure is already set.
  f.file->clear_read_cache();
  auto page = f.file->read(6 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((**page)[0], 0x66);
}

// An owed write-out writes nothing until settled; its pages are read from
// memory (the read cache keeps none here) until they are on the file. It
// goes out pages first and the header (offset 0) last; after a failure,
// which is sticky, its pages are still read from memory. A page the next
// transaction takes over meanwhile changes a copy, and its new image stays
// to go out later.
TEST(CachedPageFile, AnOwedWriteOutIsReadFromMemoryAndWritesTheHeaderLast) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the header's write fails" : "all goes out");
    // A read budget of zero keeps nothing cached, so a read with no storage call can have come
    // only from the pages owed.
    CachedFileFixture f(0);
    f.write(0, 0x10);
    f.write(3, 0x33);
    f.write(4, 0x44);
    ASSERT_TRUE(f.file->owe_write_out().has_value());
    EXPECT_TRUE(f.file->sync_owed());
    EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u);
    // The header is taken over while its image 0x10 is still owed. The write-out below must put
    // down 0x10, not this newer 0x11, or the file would show part of a later transaction.
    f.write(0, 0x11);
    for (const auto& [p, fill] : {std::pair<std::uint64_t, int>{3, 0x33}, {4, 0x44}}) {
      auto page = f.file->read(p * kPage, kPage, ReadHint::Committed);
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ((**page)[0], fill);
    }
    EXPECT_EQ(f.plan->calls(StorageOp::Read), 0u);
    // This storage writes a run page by page: the header is the third write.
    if (fail) f.plan->fail_nth(StorageOp::Write, 3);
    // Settling makes the write-out and the sync in this thread. When the header's write fails, no
    // sync follows, and nothing remains owed even though the pages did not all go out.
    EXPECT_EQ(f.file->settle_owed_sync().has_value(), !fail);
    EXPECT_FALSE(f.file->sync_owed());
    EXPECT_EQ(f.plan->calls(StorageOp::Write), 3u);
    EXPECT_EQ(f.memory->bytes[3 * kPage], 0x33);
    EXPECT_EQ(f.memory->bytes[4 * kPage + kPage - 1], 0x44);
    // On failure the header keeps its original byte 1 although pages 3 and 4 are already written,
    // which is how the last commit stays whole.
    EXPECT_EQ(f.memory->bytes[0], fail ? 1 : 0x10);
    EXPECT_EQ(f.plan->calls(StorageOp::Sync), fail ? 0u : 1u);
    // Two pages and not three: the header left the unwritten pages when the write above took it
    // over, so a failure leaves pages 3 and 4 there.
    EXPECT_EQ(f.file->unwritten_bytes(), fail ? 2 * kPage : 0u);
    if (fail) {
      auto page = f.file->read(4 * kPage, kPage, ReadHint::Committed);
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ((**page)[0], 0x44);
      EXPECT_FALSE(f.file->settle_owed_sync().has_value());
      continue;
    }
    // The image 0x11 was not part of the owed write-out. It waited in the write buffer and goes
    // out with this flush.
    ASSERT_TRUE(f.file->flush(false).has_value());
    EXPECT_EQ(f.memory->durable[0], 0x11);
  }
}

// The second field of statm is the resident size, counted in system pages, hence the product. The
// first field, the total address space, is read just to get past it.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A big value's page is mostly unused tail: the tail reads as zeros without
// ever being written, so it takes no memory.
TEST(CachedPageFile, ABigPageTakesMemoryOnlyForTheBytesItsCallerWrites) {
  CachedFileFixture f;
  constexpr std::size_t kBig = 32 << 20;
  const std::uint64_t before = resident_bytes();
  // The page starts past the end of the 16-page file, which is fine because overwrite mode reads
  // nothing. Passing kPage promises that the caller fills the first 4096 bytes itself, as the next
  // lines do.
  auto page = f.file->write_page(64 * kPage, kBig, true, kPage);
  ASSERT_TRUE(page.has_value());
  std::fill_n(page->bytes_mut().begin(), kPage, std::uint8_t{7});
  // The bound is 8 MiB of the 32. It is measured before the tail is scanned below, because
  // touching those bytes could itself bring memory in.
  EXPECT_LT(resident_bytes() - before, std::uint64_t{kBig / 4});
  const auto bytes = page->bytes();
  EXPECT_EQ(bytes[kPage - 1], 7);
  EXPECT_TRUE(std::all_of(bytes.begin() + kPage, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(CachedPageFile, CancelledWritesNeverReachTheFile) {
  CachedFileFixture f;
  {
    auto page = f.file->write_page(2 * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
    page->bytes_mut()[0] = 0x55;
  }
  // The inner scope has ended the handle by now, so the page sits in the write buffer, where the
  // cancellation finds it.
  f.file->cancel_pending_write(2 * kPage);
  f.file->cancel_pending_write(9 * kPage);  // not buffered: nothing happens
  ASSERT_TRUE(f.file->flush(false).has_value());
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u);
  EXPECT_EQ(f.memory->bytes[2 * kPage], 3);
}

TEST(CachedPageFile, WriteBudgetWritesPagesOutEarlyButNeverLentOnes) {
  CachedFileFixture f(1 << 20, 2 * kPage);
  {
    auto a = f.file->write_page(1 * kPage, kPage, true);
    auto b = f.file->write_page(2 * kPage, kPage, true);
    ASSERT_TRUE(a && b);
    // Three pages exceed the budget of two, but a lent page has no buffer in its entry and cannot
    // be written out. The buffer runs over its budget instead of failing the call.
    auto c = f.file->write_page(3 * kPage, kPage, true);  // every page is lent out
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u);
    EXPECT_EQ(f.file->write_buffer_bytes(), 3 * kPage);
  }
  // The first three pages were given back when the scope closed, so now some can go. The checks
  // are bounds because a page written early may take its neighbours with it.
  auto d = f.file->write_page(4 * kPage, kPage, true);
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(f.plan->calls(StorageOp::Write), 1u);
  EXPECT_LE(f.file->write_buffer_bytes(), 3 * kPage);
}

TEST(CachedPageFile, APageWrittenOutEarlyTakesItsBufferedNeighboursAlongUpToALentOne) {
  CachedFileFixture f(1 << 20, 4 * kPage);
  f.write(2, 0xA2);
  f.write(3, 0xA3);
  auto lent = f.file->write_page(4 * kPage, kPage, true);
  ASSERT_TRUE(lent.has_value());
  f.write(5, 0xA5);
  // Pages 2, 3, 4 and 5 fill the budget of four, and page 9 is the fifth. Page 2 goes out and page
  // 3 joins its run, which stops at the lent page 4; pages 4, 5 and 9 remain, the three counted
  // below.
  f.write(9, 0xA9);  // over the budget: the oldest page goes, with page 3
  EXPECT_EQ(f.memory->bytes[2 * kPage], 0xA2);
  EXPECT_EQ(f.memory->bytes[3 * kPage + kPage - 1], 0xA3);
  EXPECT_EQ(f.memory->bytes[5 * kPage], 6) << "the lent page ends the run";
  EXPECT_EQ(f.file->write_buffer_bytes(), 3 * kPage);
  auto again = f.file->read(3 * kPage, kPage, ReadHint::MaybeUncommitted);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((**again)[0], 0xA3) << "a page written out early is still read as written";
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 0u);
}

TEST(CachedPageFile, ABorrowingWriteBufferFillsTheReadCachesRoomBeforeWritingEarly) {
  // The two budgets sum to eight pages: one page cached and seven buffered use them up exactly.
  CachedFileFixture f(6 * kPage, 2 * kPage, CachedPageFile::WriteBudget::BorrowReadRoom);
  ASSERT_TRUE(f.file->read(12 * kPage, kPage, ReadHint::Committed).has_value());
  for (std::uint64_t p = 0; p < 7; ++p) f.write(p, 0xB0);
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 0u) << "seven pages fit beside the one cached page";
  EXPECT_EQ(f.file->write_buffer_bytes(), 7 * kPage);
  ASSERT_TRUE(f.file->read(13 * kPage, kPage, ReadHint::Committed).has_value());
  // Seven buffered pages are five over their own budget of two, which leaves the read cache one
  // page of its six.
  EXPECT_LE(f.file->read_cache_bytes(), 1 * kPage) << "the read cache keeps only what was not borrowed";
  f.write(8, 0xB8);
  EXPECT_GE(f.plan->calls(StorageOp::Write), 1u) << "both budgets used up: pages go out early";
  EXPECT_LE(f.file->write_buffer_bytes() + f.file->read_cache_bytes(), 8 * kPage);
  ASSERT_TRUE(f.file->flush(false).has_value());
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
  // Once the write buffer is empty nothing is borrowed, so the read cache may use its full six
  // pages again.
  EXPECT_LE(f.file->read_cache_bytes(), 6 * kPage);
  for (std::uint64_t p = 0; p < 7; ++p) EXPECT_EQ(f.memory->durable[p * kPage], 0xB0) << p;
  EXPECT_EQ(f.memory->durable[8 * kPage], 0xB8);
}

TEST(CachedPageFile, AFailedWriteMakesEveryLaterFileOperationButCommittedReadsFail) {
  CachedFileFixture f;
  // Page 1 is cached before the failure, so that the read after it is a true cache hit. Page 9,
  // read further down, is not cached.
  ASSERT_TRUE(f.file->read(1 * kPage, kPage, ReadHint::Committed).has_value());
  {
    auto page = f.file->write_page(2 * kPage, kPage, true);
    ASSERT_TRUE(page.has_value());
  }
  f.plan->fail_nth(StorageOp::Write, 1);
  auto flushed = f.file->flush(false);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(f.file->io_failed());
  const std::string previous = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(f.file->flush(false).error().text(), previous);
  auto cached = f.file->read(1 * kPage, kPage, ReadHint::Committed);
  ASSERT_TRUE(cached.has_value()) << "cache hits still answer";
  EXPECT_EQ((**cached)[0], 2);
  EXPECT_EQ(f.file->resize(20 * kPage).error().text(), previous);
  // The same uncached page 9 is refused here and answered at the end of the test. Only the hint
  // differs: a page that may be uncommitted falls under the sticky failure, a committed one does
  // not.
  EXPECT_EQ(f.file->read(9 * kPage, kPage, ReadHint::MaybeUncommitted).error().text(), previous);
  EXPECT_EQ(f.file->raw_file_len().error().text(), previous);
  EXPECT_EQ(f.file->read_direct(0, 9).error().text(), previous);
  EXPECT_EQ(f.file->write_page(9 * kPage, kPage, false).error().text(), previous);
  // The one write counted is the failing one. Later calls are turned away before they reach the
  // storage.
  EXPECT_EQ(f.plan->calls(StorageOp::Write), 1u) << "no storage call after the failure";
  EXPECT_EQ(f.plan->calls(StorageOp::Resize), 0u);
  EXPECT_TRUE(f.file->read(9 * kPage, kPage, ReadHint::Committed)) << "committed pages are still read";
}

TEST(CachedPageFile, EveryKindOfStorageFailureIsSticky) {
  struct Case {
    StorageOp op;
    bool (*run)(CachedPageFile&);
  };
  const Case cases[] = {
      {StorageOp::Sync, [](CachedPageFile& f) { return f.flush(false).has_value(); }},
      {StorageOp::Resize, [](CachedPageFile& f) { return f.resize(32 * kPage).has_value(); }},
      {StorageOp::Read, [](CachedPageFile& f) { return f.read(4 * kPage, kPage, ReadHint::Committed).has_value(); }},
      {StorageOp::Length, [](CachedPageFile& f) { return f.raw_file_len().has_value(); }},
  };
  for (const Case& c : cases) {
    // The failure flag is sticky, so each case needs a page file of its own. The closing sync then
    // fails with PreviousIo whichever kind of operation failed first.
    CachedFileFixture f;
    f.plan->fail_nth(c.op, 1);
    EXPECT_FALSE(c.run(*f.file)) << static_cast<int>(c.op);
    EXPECT_TRUE(f.file->io_failed()) << static_cast<int>(c.op);
    EXPECT_TRUE(f.file->sync(false).error().is<StorageFailure::PreviousIo>());
  }
}

TEST(CachedPageFile, ImagesOfAnotherLengthAtOneOffsetAreCorruptionNotReuse) {
  CachedFileFixture f;
  // Caches an image of 8192 bytes at page 4. A read of 4096 bytes at that offset is then reported
  // as corruption, not answered with the image's first half.
  ASSERT_TRUE(f.file->read(4 * kPage, 2 * kPage, ReadHint::Committed).has_value());
  auto shorter = f.file->read(4 * kPage, kPage, ReadHint::Committed);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_TRUE(shorter.error().is<StorageFailure::Corrupted>());
  // An overwrite does not trust the old length either: the caller gets a buffer of the length it
  // asked for.
  auto page = f.file->write_page(4 * kPage, kPage, true);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), kPage);
}

// Four threads run `reader` (given its number) while this one writes pages
// 12..15 again and again, so that the 4-page read cache evicts all the time.
void read_while_writing(CachedFileFixture& f, const std::function<void(int)>& reader) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back(reader, t);
  for (int i = 0; i < 200; ++i) {
    {
      // The pages written are 12 to 15, while the readers pick from 0 to 11, so a reader's
      // expected bytes stay constant throughout. Each page is written 50 times, and every tenth
      // round flushes.
      auto page = f.file->write_page((12 + i % 4) * kPage, kPage, false);
      ASSERT_TRUE(page.has_value());
      page->bytes_mut()[0] = static_cast<std::uint8_t>(i);
    }
    if (i % 10 == 9) {
      ASSERT_TRUE(f.file->flush_write_buffer().has_value());
    }
  }
  for (auto& r : readers) r.join();
}

TEST(CachedPageFile, ConcurrentReadersUnderEvictionSeeTheirPages) {
  CachedFileFixture f(4 * kPage, 2 * kPage);
  std::atomic<int> wrong{0};
  read_while_writing(f, [&](int t) {
    // Seeding with the thread's number gives each reader its own, repeatable sequence of pages.
    // Twelve pages compete for a cache of four, so misses and evictions are frequent.
    std::mt19937 rng(t);
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t page = rng() % 12;
      auto read = f.file->read(page * kPage, kPage, ReadHint::Committed);
      if (!read || (**read)[kPage / 2] != page + 1) ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Readers that hold no reference: each image they found stays whole while
// their guard is open, however the cache evicts, replaces or rewrites it.
TEST(CachedPageFile, ImagesReadWithoutAReferenceOutliveEvictionAndRewrites) {
  CachedFileFixture f(4 * kPage, 2 * kPage);
  std::atomic<int> wrong{0};
  read_while_writing(f, [&](int t) {
    std::mt19937 rng(t);
    for (int i = 0; i < 2000; ++i) {
      // One guard covers the whole round, including the second look at the images. The pointers
      // must not be used once it closes.
      ReadEpoch::Guard guard;
      const PageBuffer* held[3] = {};
      for (auto& image : held) {
        const std::uint64_t page = rng() % 12;
        auto read = f.file->read_committed(page * kPage, kPage, nullptr, {0, 128});
        if (!read || (**read)[kPage / 2] != page + 1) ++wrong;
        image = read ? *read : nullptr;
      }
      // Read again after other threads had time to evict them.
      for (const PageBuffer* image : held) {
        // A page is filled with one value, so its first and last bytes agree as long as the image
        // has been neither reused nor changed.
        if (image && (*image)[0] != (*image)[kPage - 1]) ++wrong;
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Only a damaged tree leads a reader to a page that a write transaction
// changes; the reader's image must not change under it.
TEST(CachedPageFile, AWriteToAPageReadWithoutAReferenceChangesACopy) {
  CachedFileFixture f;
  ReadEpoch::Guard guard;
  auto read = f.file->read_committed(3 * kPage, kPage, nullptr);
  ASSERT_TRUE(read.has_value());
  {
    // No overwrite is asked for, so the page needs its old content. It gets a copy of the cached
    // image, because the reader above still holds a bare pointer to that image.
    auto page = f.file->write_page(3 * kPage, kPage, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes()[0], 4) << "the cached image's bytes";
    page->bytes_mut()[0] = 0xEE;
  }
  EXPECT_EQ((**read)[0], 4);
  auto buffered = f.file->read(3 * kPage, kPage, ReadHint::MaybeUncommitted);
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ((**buffered)[0], 0xEE);
}

// A page a write transaction wrote out early is never found by a reader
// without a reference, so the transaction changes its image in place.
TEST(CachedPageFile, PagesWrittenOutEarlyAreFoundOnlyWithAReference) {
  CachedFileFixture f(1 << 20, kPage);
  {
    auto a = f.file->write_page(1 * kPage, kPage, true);
    ASSERT_TRUE(a.has_value());
    a->bytes_mut()[0] = 0x11;
  }
  // The budget is one page, so entering page 2 pushes page 1 out. The returned handle is a
  // temporary and gives page 2 back at the end of this statement.
  ASSERT_TRUE(f.file->write_page(2 * kPage, kPage, true).has_value());  // writes page 1 out early
  ASSERT_EQ(f.plan->calls(StorageOp::Write), 1u);
  ReadEpoch::Guard guard;
  // Page 1 is in the read cache but was not published, so the lookup without a reference must miss
  // it.
  EXPECT_EQ(f.file->cached_image(1 * kPage), nullptr);
  auto again = f.file->write_page(1 * kPage, kPage, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes()[0], 0x11);
  EXPECT_EQ(f.plan->calls(StorageOp::Read), 0u) << "taken back from the read cache";
}

TEST(ReadEpoch, ARetiredImageLivesUntilTheGuardsOpenAtItsRetirementEnd) {
  SharedPageBuffer image = PageBuffer::zeroed(64);
  // A second reference, kept to observe the count: two while the retired image is held, one once
  // it is let go.
  const SharedPageBuffer watch = image;
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  // Waiting for a stage of at least s means that a thread arriving late does not miss its step.
  // The stages run 1, guard open; 2, image retired; 3, guard closed.
  auto wait_for = [&](int s) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stage >= s; });
  };
  auto advance = [&] {
    {
      std::lock_guard lock(m);
      ++stage;
    }
    cv.notify_all();
  };
  std::thread reader([&] {
    {
      ReadEpoch::Guard outer;
      {
        // Closing a nested guard must not end the outer one's protection. The image is retired
        // after this inner guard has closed, and must still be kept.
        ReadEpoch::Guard inner;
      }
      advance();  // 1: guard open
      wait_for(2);
    }
    advance();  // 3: guard closed
  });
  wait_for(1);
  ReadEpoch::retire(std::move(image));
  ReadEpoch::reclaim();
  EXPECT_EQ(watch.use_count(), 2u) << "kept while the reader's guard is open";
  {
    // A guard opened after the retirement holds nothing back.
    ReadEpoch::Guard later;
    advance();  // 2
    // Waits until the reader's guard has closed, so that the only guard still open is the one
    // opened after the retirement.
    wait_for(3);
    ReadEpoch::reclaim();
    EXPECT_EQ(watch.use_count(), 1u);
  }
  reader.join();
}

TEST(SecondChanceCache, EvictsUnflaggedEntriesFirstAndCompactsStaleKeys) {
  SecondChanceCache<int> cache;
  for (std::uint64_t k = 1; k <= 3; ++k) cache.insert(k, static_cast<int>(k));
  // Flags key 1. The first eviction passes over it, clears the flag and takes key 2 instead,
  // leaving 3 and then 1 in line.
  cache.get(1);
  auto victim = cache.pop_victim();
  ASSERT_TRUE(victim.has_value());
  EXPECT_EQ(victim->first, 2u);
  // Inserting under a key already present returns the value it replaces, here 1.
  EXPECT_EQ(cache.insert(1, 10), 1);
  EXPECT_EQ(cache.pop_victim()->first, 3u);
  EXPECT_EQ(cache.pop_victim()->first, 1u);
  EXPECT_FALSE(cache.pop_victim().has_value());
  EXPECT_EQ(cache.queue_size(), 0u);
  for (std::uint64_t k = 0; k < 10; ++k) cache.insert(k, 0);
  // Removing keys 0 to 7 leaves 8 and 9 live, which is the size of two below. The queue may still
  // list removed keys, but must not grow beyond the ten inserted.
  for (std::uint64_t k = 0; k < 8; ++k) cache.remove(k);
  EXPECT_LE(cache.queue_size(), 10u);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace zelk
