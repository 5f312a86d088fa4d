#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/build_state.h"
#include "lorpex/src/build_stats.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/parallel_insert.h"
#include "lorpex/src/repair.h"

namespace lorpex {

// The stored lists (item, layer) of surviving items that linked to a removed item. Bridging them
// through the removed items' own lists reconnects little once most of an index is deleted, so
// these are linked again by a search of the repaired graph.
std::vector<InsertRecord> lists_losing_neighbours(const std::vector<LinkRecordOrError>& records,
                                                  const Bitmap& to_delete);

// After the repair stage, concurrently on the build pool: each record's item gets, on its layer,
// the choice of select_neighbours among its repaired list and the results of a walk from the entry
// points (as an insertion walks), and every chosen neighbour a link back to it. The cancellation
// callback is asked at every record whose `counter` value is a multiple of 10,000.
// REQUIRES: state.layers_hold_stored_links.
template <class D>
std::expected<void, IndexError> relink_items(GraphBuildState& state, std::span<const InsertRecord> records,
                                             const FrozenView& view, BuildStats& stats,
                                             std::atomic<std::uint64_t>& counter);

}  // namespace lorpex
