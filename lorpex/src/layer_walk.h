#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "lorpex/src/build_state.h"
#include "lorpex/src/build_stats.h"
#include "lorpex/src/scored_item.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/node.h"

namespace lorpex {

// Best-first search of one layer of a running build for the items nearest to `query`, from the
// entry points (each of which is always among the results). The links of an item are its stored
// links joined with its in-memory ones. Returns the result heap's array: element 0 is the
// nearest pair, the rest is in heap order; at most max(ef, number of entry points) pairs.
template <class D>
std::expected<std::vector<ScoredItem>, IndexError> walk_layer(
    GraphBuildState& state, const ItemNode& query, std::span<const std::uint32_t> entry_points,
    std::size_t level, std::uint64_t ef, const FrozenView& view, BuildStats& build_stats);

// The ids linked from `item` on `level`: its stored links (ascending), then its in-memory links.
// Gives `item` an empty in-memory entry on that layer when it has none.
void get_neighbours(GraphBuildState& state, std::uint32_t item, std::size_t level,
                    const FrozenView& view, BuildStats& build_stats, std::vector<std::uint32_t>& out);

}  // namespace lorpex
