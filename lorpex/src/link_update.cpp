#include "lorpex/src/link_update.h"

#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/neighbour_selection.h"

namespace lorpex {

void add_to_layers(Layers& layers, std::uint32_t item, std::size_t level) {
  for (std::size_t i = 0; i <= level && i < layers.size(); ++i) layers[i]->insert_if_absent(item);
}

template <class D>
void record_link(GraphBuildState& state, std::uint32_t item, std::uint32_t linked, std::size_t level,
                 const FrozenView& view, float distance) {
  if (item == linked || level >= state.layers.size()) return;
  const std::size_t limit = layer_limit(level);
  state.layers[level]->update(item, [&](LayerLinks& links) {
    if (links.count < limit) {
      links.push({distance, linked});
      return;
    }
    std::vector<ScoredItem> old(links.links().begin(), links.links().end());
    auto chosen = select_neighbours<D>(std::move(old), level, view, state.alpha);
    if (chosen) links = LayerLinks::from(*chosen);
  });
}

#define LORPEX_INSTANTIATE_RECORD_LINK(D)                                                       \
  template void record_link<D>(GraphBuildState&, std::uint32_t, std::uint32_t, std::size_t, \
                               const FrozenView&, float);
LORPEX_INSTANTIATE_RECORD_LINK(Cosine)
LORPEX_INSTANTIATE_RECORD_LINK(Euclidean)
LORPEX_INSTANTIATE_RECORD_LINK(Manhattan)

}  // namespace lorpex
