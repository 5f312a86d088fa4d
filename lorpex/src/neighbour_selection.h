#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "lorpex/src/build_state.h"
#include "lorpex/src/scored_item.h"
#include "lorpex/src/index_error.h"

namespace lorpex {

// Picks the links of an item from `candidates` (each a candidate and its distance to the item):
// nearest first in pair order, a candidate being kept only when, for every neighbour already
// chosen, `alpha` times its distance to that neighbour is not below its distance to the item.
// At most layer_limit(level) pairs, in the order chosen. Fails when a vector the test needs is
// missing from the view.
template <class D>
std::expected<std::vector<ScoredItem>, IndexError> select_neighbours(
    std::vector<ScoredItem> candidates, std::size_t level, const FrozenView& view, float alpha);

}  // namespace lorpex
