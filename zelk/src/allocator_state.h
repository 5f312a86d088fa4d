#pragma once

// The allocator state that the last commit of a clean close saved in the
// system table allocator_state. Rows, keyed by AllocatorStateKey:
//   tag 0, region r  the region's BuddyAllocator byte form
//   tag 1            the RegionTracker byte form
//   tag 2            u64 id of the commit the state belongs to
// It is trusted only when that commit was two-phase and is the latest one.

#include <memory>
#include <optional>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/table_definition.h"

namespace zelk {

inline const std::string kAllocatorStateTable = "allocator_state";

StoredTableDefinition allocator_state_definition(std::optional<TreeRoot> root, std::uint64_t length);

// A reader over allocator_state when it holds the state of the latest
// commit; nothing when no usable saved state exists.
StorageResult<std::optional<TreeReader>> open_allocator_state_table(const std::shared_ptr<PageStore>& store);
StorageResult<bool> saved_allocator_state_is_current(const std::shared_ptr<PageStore>& store);
// The saved state, decoded; nothing when it is missing, stale or damaged.
StorageResult<std::optional<Allocators>> load_saved_allocator_state(const std::shared_ptr<PageStore>& store);

}  // namespace zelk
