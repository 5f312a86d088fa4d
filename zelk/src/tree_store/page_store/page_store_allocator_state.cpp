// The format-3 stored allocation state: rows of the allocator_state table,
// keyed by AllocatorStateKey (tag 0 and a region: that region's allocator;
// tag 1: the region tracker; tag 2: the u64 id of the commit they belong to).

#include <array>

#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

namespace {

std::array<std::uint8_t, AllocatorStateKey::kWidth> key(AllocatorStateKey::Tag tag, std::uint32_t region = 0) {
  return AllocatorStateKey{tag, region}.to_bytes();
}

StorageResult<void> insert_row(TreeWriter& table, Bytes key_bytes, Bytes value) {
  ASSIGN_OR_RETURN(auto replaced, table.insert(key_bytes, value));
  replaced.reset();
  return {};
}

}  // namespace

// Writes a zero-filled row for each region and for the tracker, sized from the live allocators, so
// that try_save_allocator_state can later fill them without changing any row's length. The id row
// gets its final value here, as the save never rewrites it. Returns the region count to pass on to
// that save.
StorageResult<std::uint32_t> PageStore::reserve_allocator_state(TreeWriter& table, TransactionId transaction_id) {
  std::uint32_t regions;
  std::vector<std::size_t> allocator_lengths;
  std::size_t tracker_length;
  {
    // The lengths are copied out under state_lock_, which is dropped before the first insert into
    // the table.
    std::lock_guard state(state_lock_);
    ZELK_ASSERT_MSG(header_.region_max_data_pages > 0, "num_pages > 0");
    regions = header_.layout().num_regions();
    for (std::uint32_t r = 0; r < regions; ++r) allocator_lengths.push_back(allocators_.region_allocators[r].byte_length());
    tracker_length = allocators_.region_tracker.byte_length();
  }
  for (std::uint32_t r = 0; r < regions; ++r) {
    const std::vector<std::uint8_t> zeros(allocator_lengths[r], 0);
    RETURN_IF_ERROR(insert_row(table, key(AllocatorStateKey::Tag::Region, r), zeros));
  }
  RETURN_IF_ERROR(insert_row(table, key(AllocatorStateKey::Tag::RegionTracker), std::vector<std::uint8_t>(tracker_length, 0)));
  std::array<std::uint8_t, 8> id{};
  le::put_u64(id, 0, transaction_id);
  RETURN_IF_ERROR(insert_row(table, key(AllocatorStateKey::Tag::TransactionId), id));
  return regions;
}

// Returns false, not an error, when the reserved rows no longer fit the allocators. Rows handled
// before that point have already been overwritten, so false does not mean an untouched table.
StorageResult<bool> PageStore::try_save_allocator_state(TreeWriter& table, std::uint32_t num_regions) {
  auto save = [&](Bytes key_bytes, const std::vector<std::uint8_t>& bytes) -> StorageResult<bool> {
    ASSIGN_OR_RETURN(auto stored, table.get(key_bytes));
    // An in-place overwrite needs the same length: a row reserved with 100 bytes cannot take 120.
    if (!stored || stored->value().size() != bytes.size()) return false;
    stored.reset();
    RETURN_IF_ERROR(table.overwrite_in_place(key_bytes, bytes));
    return true;
  };
  for (std::uint32_t r = 0; r < num_regions; ++r) {
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard state(state_lock_);
      // The lock is taken anew for each region, so the number of regions may have dropped below
      // num_regions since the reservation.
      if (r >= allocators_.region_allocators.size()) return false;
      bytes = allocators_.region_allocators[r].to_bytes();
    }
    ASSIGN_OR_RETURN(bool saved, save(key(AllocatorStateKey::Tag::Region, r), bytes));
    if (!saved) return false;
  }
  std::vector<std::uint8_t> tracker;
  {
    std::lock_guard state(state_lock_);
    tracker = allocators_.region_tracker.to_bytes();
  }
  return save(key(AllocatorStateKey::Tag::RegionTracker), tracker);
}

}  // namespace zelk
