// The allocator state that a clean close saves in the allocator_state table,
// as its rows come back from a damaged file: each row is a 5-byte key, a
// u16 LE value length and the value. Rows decode as the loader decodes them
// (region allocators in order, one region tracker); a state that fits a
// layout of those regions is installed in it and serves pages.
// Checks: every decoded part encodes to a form that decodes to itself; a
// page the installed state hands out lies inside its region.

#include "fuzz/fuzz_check.h"
#include "zelk/src/tree_store/page_store/region.h"
#include "zelk/src/tree_store/types.h"

namespace {

using zelk::AllocatorStateKey;

struct Row {
  std::span<const std::uint8_t> key, value;
};

std::optional<Row> next_row(std::span<const std::uint8_t>& in) {
  if (in.size() < AllocatorStateKey::kWidth + 2) return std::nullopt;
  Row row{in.first(AllocatorStateKey::kWidth), {}};
  const std::size_t length = in[5] | std::size_t{in[6]} << 8;
  in = in.subspan(AllocatorStateKey::kWidth + 2);
  row.value = in.first(std::min(length, in.size()));
  in = in.subspan(row.value.size());
  return row;
}

// Decodes the rows into `state` like the loader; false where it gives up.
bool decode_rows(std::span<const std::uint8_t> in, zelk::Allocators& state) {
  bool have_tracker = false;
  while (auto row = next_row(in)) {
    auto key = AllocatorStateKey::from_bytes(row->key);
    if (!key) return false;
    auto key_again = AllocatorStateKey::from_bytes(key->to_bytes());
    fuzz::check(key_again && *key_again == *key, "a key changes on a round trip");
    if (key->tag == AllocatorStateKey::Tag::Region) {
      if (key->region != state.region_allocators.size()) return false;
      auto allocator = zelk::BuddyAllocator::from_bytes(row->value);
      if (!allocator) return false;
      auto again = zelk::BuddyAllocator::from_bytes(allocator->to_bytes());
      fuzz::check(again && *again == *allocator, "an allocator changes on a round trip");
      state.region_allocators.push_back(std::move(*allocator));
    } else if (key->tag == AllocatorStateKey::Tag::RegionTracker) {
      auto tracker = zelk::RegionTracker::from_bytes(row->value);
      if (!tracker) return false;
      auto again = zelk::RegionTracker::from_bytes(tracker->to_bytes());
      fuzz::check(again && *again == *tracker, "a region tracker changes on a round trip");
      state.region_tracker = std::move(*tracker);
      have_tracker = true;
    }
  }
  return have_tracker && !state.region_allocators.empty();
}

// A layout of the state's capacity: `regions` regions, the last one cut to
// `trailing` pages when that is not 0.
zelk::DatabaseLayout layout_for(const zelk::Allocators& state, std::uint32_t regions, std::uint32_t trailing) {
  const std::uint32_t capacity = state.region_allocators.front().capacity();
  const std::uint32_t header_pages = zelk::region_header_pages(4096, capacity);
  zelk::DatabaseLayout layout;
  layout.full_region_layout = zelk::RegionLayout::make(capacity, header_pages, 4096);
  trailing %= capacity;
  layout.num_full_regions = trailing ? regions - 1 : regions;
  if (trailing) layout.trailing_region = zelk::RegionLayout::make(trailing, header_pages, 4096);
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t regions = 1 + data[0] % 8;
  const std::uint32_t trailing = data[1] | std::uint32_t{data[2]} << 8;
  const std::uint8_t orders = data[3];
  zelk::Allocators state;
  if (!decode_rows({data + 4, size - 4}, state)) return 0;
  const zelk::DatabaseLayout layout = layout_for(state, regions, trailing);
  if (!state.check_fits(layout)) return 0;
  state.resize_to(layout);
  fuzz::check(state.region_allocators.size() == layout.num_regions(), "the installed state has other regions");
  for (std::uint8_t i = 0; i < 8; ++i) {
    const auto order = static_cast<std::uint8_t>((orders >> i) & 1 ? i : 0);
    auto page = state.allocate(order);
    if (!page) continue;
    fuzz::check(page->region < layout.num_regions(), "a page of a region that does not exist");
    fuzz::check((std::uint64_t{page->index} + 1) << page->order <= layout.region_layout(page->region).num_pages,
                "a page past the end of its region");
    if (i % 2) state.free(*page);
  }
  return 0;
}
