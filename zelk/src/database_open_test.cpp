#include <gtest/gtest.h>

#include <functional>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/region.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using Image = std::vector<std::uint8_t>;

std::expected<DatabaseHandle, DatabaseOpenFailure> open_file(std::shared_ptr<testing::MemoryFile> file,
                                                              bool repair = true) {
  ASSIGN_OR_RETURN(auto core, open_database_storage(std::make_shared<testing::MemoryStorage>(std::move(file)), repair));
  return DatabaseHandle(std::move(core));
}

std::expected<DatabaseHandle, DatabaseOpenFailure> open_image(Image image) {
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = std::move(image);
  return open_file(std::move(file));
}

// A small format-2 database with a few durable commits, taken while it is
// open (the next open repairs it) or after its clean close (the next open
// reads the region headers).
Image database_image(bool closed) {
  auto file = std::make_shared<testing::MemoryFile>();
  Image open_image;
  {
    auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(file));
    EXPECT_TRUE(core);
    DatabaseHandle db(std::move(*core));
    testing::Pairs pairs;
    for (int i = 0; i < 200; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(80, 'v'));
    EXPECT_TRUE(testing::write_pairs(db, pairs, CommitDurability::Durable));
    EXPECT_TRUE(testing::write_pairs(db, {{"last", "commit"}}, CommitDurability::Durable));
    open_image = file->snapshot();
  }
  return closed ? file->snapshot() : open_image;
}

DatabaseHeader header_of(const Image& image) {
  auto header = DatabaseHeader::from_bytes(image);
  EXPECT_TRUE(header);
  return *header;
}

struct Damage {
  const char* what;
  std::function<void(Image&)> apply;
  std::string error;
};

void put_u32(Image& image, std::size_t at, std::uint32_t v) { le::put_u32(image, at, v); }

// Header fields at offsets 12..39 lie outside both slot checksums, so only
// the header checks can catch them.
std::vector<Damage> header_damage(const Image& image) {
  const std::uint32_t trailing = header_of(image).trailing_region_pages;
  return {
      {"page size", [](Image& i) { put_u32(i, 12, 512); }, "DB corrupted: page size 512 is not supported"},
      {"zero capacity", [](Image& i) { put_u32(i, 20, 0); }, "DB corrupted: region capacity is 0"},
      {"capacity beyond 2^20", [](Image& i) { put_u32(i, 20, 0xFFFFFFFF); },
       "DB corrupted: region capacity exceeds 2^20 pages"},
      {"region header too small", [](Image& i) { put_u32(i, 16, 1); },
       "DB corrupted: region header too small for its allocator"},
      {"no regions", [](Image& i) { put_u32(i, 24, 0); put_u32(i, 28, 0); }, "DB corrupted: layout without regions"},
      {"trailing region beyond capacity", [](Image& i) { put_u32(i, 28, (1u << 20) + 1); },
       "DB corrupted: trailing region larger than a full region"},
      {"more regions than page ids name", [](Image& i) { put_u32(i, 24, 1u << 20); },
       "DB corrupted: too many regions"},
      {"region count that wraps 32 bits", [](Image& i) { put_u32(i, 24, 0xFFFFFFFF); },
       "DB corrupted: too many regions"},
      {"layout longer than the file", [](Image& i) { put_u32(i, 24, 1); },
       "DB corrupted: layout is longer than the file"},
      {"tracker in no region", [](Image& i) { le::put_u64(i, 32, PageId{3, 0, 0}.to_packed()); },
       "DB corrupted: region tracker page r3.0/0 lies outside the database"},
      {"tracker beyond its region",
       [trailing](Image& i) { le::put_u64(i, 32, PageId{0, trailing, 0}.to_packed()); },
       "DB corrupted: region tracker page r0." + std::to_string(trailing) + "/0 lies outside the database"},
  };
}

constexpr std::size_t kRegion0 = 4096;

void put_allocator(Image& image, const BuddyAllocator& allocator) {
  const auto bytes = allocator.to_bytes();
  put_u32(image, kRegion0 + 4, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), image.begin() + kRegion0 + 8);
}

void put_tracker(Image& image, const RegionTracker& tracker) {
  const DatabaseHeader h = header_of(image);
  const auto at = h.region_tracker.file_offset(h.page_size, h.region_header_pages, h.region_max_data_pages).offset;
  const auto bytes = tracker.to_bytes();
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// The stored allocator state of a clean close: region 0's header and the
// region-tracker page. States that decode but cannot serve the layout are
// the ones that reached assertions before.
std::vector<Damage> allocator_state_damage() {
  return {
      {"region header version", [](Image& i) { i[kRegion0] = 0; }, "DB corrupted: region header of unknown version"},
      {"allocator length past the header", [](Image& i) { put_u32(i, kRegion0 + 4, 0xFFFFFFF0); },
       "DB corrupted: region header allocator length runs past the header"},
      {"allocator of another capacity", [](Image& i) { put_allocator(i, BuddyAllocator(257, 512)); },
       "DB corrupted: allocator state does not fit the file's layout"},
      {"allocator longer than its region", [](Image& i) {
         put_allocator(i, BuddyAllocator(header_of(i).trailing_region_pages + 1, 1u << 20));
       },
       "DB corrupted: allocator state does not fit the file's layout"},
      {"tracker of 20 orders", [](Image& i) { put_tracker(i, RegionTracker(1000, 20)); },
       "DB corrupted: region tracker: expected 21 orders, found 20"},
  };
}

void expect_refused(const Image& image, const std::vector<Damage>& cases) {
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    Image damaged = image;
    d.apply(damaged);
    auto db = open_image(std::move(damaged));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text(), d.error);
  }
}

TEST(DatabaseOpen, DamagedHeaderNumbersAreRefusedBeforeRepairOrLoad) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed file" : "crashed file");
    const Image image = database_image(closed);
    ASSERT_TRUE(open_image(image).has_value());
    expect_refused(image, header_damage(image));
  }
}

TEST(DatabaseOpen, DamagedStoredAllocatorStateIsRefused) {
  const Image image = database_image(true);
  expect_refused(image, allocator_state_damage());
}

// A crashed file rebuilds its state, so the same damage does not matter.
TEST(DatabaseOpen, RepairIgnoresTheStoredAllocatorState) {
  const Image image = database_image(false);
  for (const Damage& d : allocator_state_damage()) {
    SCOPED_TRACE(d.what);
    Image damaged = image;
    d.apply(damaged);
    auto db = open_image(std::move(damaged));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(testing::read_all(*db).size(), 201u);
    EXPECT_TRUE(testing::write_pairs(*db, {{"after", "repair"}}, CommitDurability::Durable));
  }
}

// Region headers carry no checksum: a state that decodes and fits but calls
// every page free is opened, and its commits must fail with errors, never an
// abort, while the committed entries stay readable.
TEST(DatabaseOpen, StoredStateThatFreesLivePagesGivesCommitErrors) {
  Image image = database_image(true);
  put_allocator(image, BuddyAllocator(header_of(image).trailing_region_pages, 1u << 20));
  auto db = open_image(std::move(image));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  for (int round = 0; round < 2; ++round) {
    testing::Pairs pairs;
    for (int i = 0; i < 300; ++i) pairs.emplace_back("n" + std::to_string(i), std::string(90, 'w'));
    auto written = testing::write_pairs(*db, pairs, CommitDurability::Durable);
    if (!written) {
      EXPECT_TRUE(written.error().text().starts_with("DB corrupted: ")) << written.error().text();
    }
    EXPECT_GE(testing::read_all(*db).size(), 201u);
  }
}

// An open that may not repair leaves a file that needs repair as it was,
// and a clean file opens for its checksums to be verified.
TEST(DatabaseOpen, AnOpenWithoutRepairRefusesWhatNeedsItAndTheVerifyFindsDamage) {
  for (const Image& needs_repair : {Image{}, database_image(false)}) {
    auto file = std::make_shared<testing::MemoryFile>();
    file->bytes = needs_repair;
    auto db = open_file(file, false);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<DatabaseOpenFailure::RepairRefused>()) << db.error().text();
    EXPECT_EQ(file->bytes, needs_repair);
  }

  const Image clean = database_image(true);
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = clean;
  {
    auto db = open_file(file, false);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto verified = db->verify();
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_TRUE(*verified);
  }

  // Every stored value's bytes changed: each leaf that holds one no longer
  // matches the checksum its parent keeps.
  Image damaged = clean;
  const std::string value(80, 'v');
  auto at = damaged.begin();
  while ((at = std::search(at, damaged.end(), value.begin(), value.end())) != damaged.end()) *at++ = 'w';
  file->bytes = damaged;
  auto db = open_file(file, false);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto verified = db->verify();
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_FALSE(*verified);
}

}  // namespace
}  // namespace zelk
