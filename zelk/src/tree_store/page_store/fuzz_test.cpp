// Damaged byte forms: truncated, bit-flipped and random headers, slots,
// bitmaps, allocators and trackers. Every parser answers a value or a
// corruption error, and a value it answers can be used without a crash.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/tree_store/page_store/region.h"
#include "zelk/src/tree_store/page_store/region_headers.h"

namespace zelk {
namespace {

// Rounds of bit flips per form; random forms get a tenth as many. Text that atoi cannot parse
// gives 0, which leaves only the truncations.
int iterations() {
  const char* env = std::getenv("ZELK_LONG_RANDOM");
  return env ? std::atoi(env) : 1500;
}

// Truncations at every length, single and multiple bit flips, and random bytes.
void for_each_damage(const std::vector<std::uint8_t>& good, std::mt19937_64& rng,
                     const std::function<void(const std::vector<std::uint8_t>&)>& check) {
  // Keeps the truncations to a few hundred at most: a form of 1000 bytes is cut at every fifth
  // length, one below 400 bytes at each length.
  const std::size_t step = std::max<std::size_t>(1, good.size() / 200);
  for (std::size_t len = 0; len < good.size(); len += step) check({good.begin(), good.begin() + len});
  for (int i = 0; i < iterations(); ++i) {
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Two flips may hit the same bit and cancel out, so `check` can receive the undamaged form and
    // must accept a value as well as an error.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    check(bytes);
  }
  for (int i = 0; i < iterations() / 10; ++i) {
    // Lengths run from 0 to 63 bytes beyond the good form, so input that is too long is tried too.
    std::vector<std::uint8_t> bytes(rng() % (good.size() + 64));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    check(bytes);
  }
}

// An error of another kind than corruption fails the test. A decoded value passes here, and the
// caller goes on to use it.
template <class Result>
void expect_value_or_corruption(const Result& r) {
  if (!r) {
    EXPECT_TRUE(r.error().template is<StorageFailure::Corrupted>()) << r.error().text();
  }
}

TEST(Fuzz, BuddyAllocatorForms) {
  // The fixed seed repeats the same damage on each run with the same iteration count, so a failure
  // can be reproduced.
  std::mt19937_64 rng(1);
  BuddyAllocator a(200, 256);
  // Orders 0, 1 and 2 are each asked for ten times, so the encoded form mixes used and free blocks
  // of several sizes.
  for (int i = 0; i < 30; ++i) a.alloc(static_cast<std::uint8_t>(i % 3));
  int decoded = 0;
  for_each_damage(a.to_bytes(), rng, [&](const std::vector<std::uint8_t>& bytes) {
    auto r = BuddyAllocator::from_bytes(bytes);
    expect_value_or_corruption(r);
    if (!r) return;
    ++decoded;
    // A decoded allocator must serve and take back pages without a crash.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
    for (std::uint8_t order = 0; order <= r->max_order(); ++order) {
      if (auto p = r->alloc(order)) got.emplace_back(*p, order);
    }
    // Pages are given back only after an allocation was tried at each order, so blocks of
    // different orders are held at the same time.
    for (auto [p, order] : got) r->free(p, order);
    (void)r->record_alloc(static_cast<std::uint32_t>(rng() % 300), static_cast<std::uint8_t>(rng() % 4));
    if (r->len() < r->capacity()) r->resize(r->len() + 1);
  });
  // Guards against an empty test: if each damaged form were refused, the callback would return
  // early and the allocator calls would never run.
  EXPECT_GT(decoded, 0) << "flips in the unused tail of a word still decode";
}

TEST(Fuzz, RegionHeaders) {
  std::mt19937_64 rng(4);
  // A written region header, read back from the file image.
  DatabaseHeader header;
  header.page_size = 4096;
  header.region_max_data_pages = 256;
  header.region_header_pages = region_header_pages(4096, 256);
  header.trailing_region_pages = 200;
  header.region_tracker = PageId{0, 0, 0};
  const DatabaseLayout layout = header.layout();
  Allocators state = Allocators::make(layout);
  // One page in use makes the state differ from a new allocator, so the comparison below would
  // notice a decoder that ignores the bytes.
  ASSERT_TRUE(state.region_allocators[0].alloc(0).has_value());
  auto memory = std::make_shared<testing::MemoryFile>();
  CachedPageFile file(std::make_unique<testing::MemoryStorage>(memory), 4096, 1 << 20, 1 << 20);
  ASSERT_TRUE(file.resize(layout.len()).has_value());
  ASSERT_TRUE(write_region_headers(header, state, file).has_value());
  // The snapshot is taken from the storage beneath the page file, so the headers have to be
  // flushed to it first.
  ASSERT_TRUE(file.flush(false).has_value());
  const auto image = memory->snapshot();
  // The first page belongs to the database header, so region 0 and its header begin at byte 4096.
  const std::vector<std::uint8_t> good(image.begin() + 4096, image.begin() + 4096 + layout.full_region_layout.header_bytes());
  auto decoded = decode_region_header(good);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, state.region_allocators[0]);
  for_each_damage(good, rng, [&](const std::vector<std::uint8_t>& bytes) {
    auto r = decode_region_header(bytes);
    expect_value_or_corruption(r);
    if (r) {
      // The damaged allocator is paired with the intact tracker. Bytes that decode may still
      // describe a region of another shape, so check_fits decides whether the state is resized and
      // allocated from.
      Allocators loaded{state.region_tracker, {std::move(*r)}};
      if (loaded.check_fits(layout)) {
        loaded.resize_to(layout);
        (void)loaded.allocate(0);
      }
    }
  });
}

TEST(Fuzz, HierarchicalBitmapAndTrackerForms) {
  std::mt19937_64 rng(2);
  RegionTracker tracker(1000, 21);
  tracker.mark_free(4, 3);
  // Region 999 is the last of the 1000, which puts a free bit at the very end of the range.
  tracker.mark_free(0, 999);
  for_each_damage(tracker.to_bytes(), rng, [&](const std::vector<std::uint8_t>& bytes) {
    auto r = RegionTracker::from_bytes(bytes);
    expect_value_or_corruption(r);
    if (!r) return;
    for (std::uint8_t order = 0; order < 21; ++order) {
      if (auto region = r->find_free(order)) {
        // The index goes straight into mark_full, so an answer at or beyond the capacity would
        // reach outside the tracker.
        EXPECT_LT(*region, r->capacity());
        r->mark_full(order, *region);
      }
    }
  });
  HierarchicalBitmap map(5000);
  map.clear(17);
  for_each_damage(map.to_bytes(), rng, [&](const std::vector<std::uint8_t>& bytes) {
    auto r = HierarchicalBitmap::from_bytes(bytes);
    expect_value_or_corruption(r);
    if (r) {
      if (auto bit = r->find_first_unset()) {
        EXPECT_LT(*bit, r->len());
      }
    }
  });
}

TEST(Fuzz, HeadersAndSlots) {
  std::mt19937_64 rng(3);
  DatabaseHeader h;
  h.page_size = 4096;
  h.region_header_pages = 130;
  // 2^20 pages is the largest region capacity that validate accepts, so flips also probe that
  // limit.
  h.region_max_data_pages = 1u << 20;
  h.trailing_region_pages = 257;
  h.slots[0].user_root = TreeRoot{PageId{0, 3, 0}, 5, 9};
  h.slots[1].version = FILE_FORMAT_VERSION3;
  // The file length is exactly that of the undamaged layout, so a flip that makes the layout
  // longer must be refused by validate.
  const std::uint64_t file_len = h.layout().len();
  const auto good = h.to_bytes(true);
  for_each_damage({good.begin(), good.end()}, rng, [&](const std::vector<std::uint8_t>& bytes) {
    auto r = DatabaseHeader::from_bytes(bytes);
    if (!r) {
      // Damage can turn a slot's version into 1, as flipping bit 1 of version 3 does, and
      // from_bytes then asks for an upgrade instead of reporting corruption.
      const bool known = r.error().is<DatabaseOpenFailure::UpgradeRequired>() ||
                         (r.error().is<StorageFailure>() &&
                          std::get<StorageFailure>(r.error().value).is<StorageFailure::Corrupted>());
      EXPECT_TRUE(known) << r.error().text();
      return;
    }
    // layout() asserts a nonzero region capacity, so a header is used further only after validate
    // has accepted it.
    if (!r->validate(file_len, 4096)) return;
    const DatabaseLayout layout = r->layout();
    EXPECT_LE(layout.len(), file_len);
    for (std::uint32_t region = 0; region < layout.num_regions(); ++region) (void)layout.region_layout(region);
    (void)r->choose_repair_slot(r->repair_info.primary_corrupted, r->repair_info.secondary_corrupted);
  });
}

}  // namespace
}  // namespace zelk
