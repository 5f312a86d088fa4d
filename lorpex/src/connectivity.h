#pragma once

#include "lorpex/src/build_state.h"
#include "lorpex/src/build_stats.h"

namespace lorpex {

// Links into layer 0 every item that a walk of layer 0's in-memory lists from the entry points
// does not reach (no list that a search can come by names it): the nearest reached item among its
// own neighbours, or found by a walk, gets a link to it, in place of its farthest link to an item
// that other lists name as well when its list is full. Runs on the calling thread after the
// parallel stages; returns the number of items that stay unreached.
// REQUIRES: state.layers_hold_stored_links.
template <class D>
std::size_t connect_unreached(GraphBuildState& state, const FrozenView& view, BuildStats& stats);

}  // namespace lorpex
