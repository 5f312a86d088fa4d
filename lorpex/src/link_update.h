#pragma once

#include <cstddef>
#include <cstdint>

#include "lorpex/src/build_state.h"

namespace lorpex {

// Gives `item` an empty entry on every existing layer from 0 to `level`; existing entries stay.
void add_to_layers(Layers& layers, std::uint32_t item, std::size_t level);

// Adds the link item -> linked (at `distance`) on `level`. A list already at the layer's limit is
// instead thinned with select_neighbours and the new link dropped; when thinning fails the list
// stays as it was. Self links and layers beyond the list are ignored. Never fails.
template <class D>
void record_link(GraphBuildState& state, std::uint32_t item, std::uint32_t linked, std::size_t level,
                 const FrozenView& view, float distance);

}  // namespace lorpex
