#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lorpex/src/build_state.h"

namespace lorpex {

// Sets the distance of every pair to `item`; false (pairs partly changed) when a vector is missing.
template <class D>
bool measure_links(std::uint32_t item, std::vector<ScoredItem>& pairs, const FrozenView& view);

// Gives `item` an empty entry on every existing layer from 0 to `level`; existing entries stay.
void add_to_layers(Layers& layers, std::uint32_t item, std::size_t level);

// Adds the link item -> linked (at `distance`) on `level`. A list already at the layer's limit
// becomes the choice of select_neighbours among its pairs and the new one; when that choice fails
// the list stays as it was. Self links and layers beyond the list are ignored. Never fails.
template <class D>
void record_link(GraphBuildState& state, std::uint32_t item, std::uint32_t linked, std::size_t level,
                 const FrozenView& view, float distance);

}  // namespace lorpex
