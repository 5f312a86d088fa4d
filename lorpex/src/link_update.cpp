/*
 * Maintains the in-memory link lists while a graph is built. record_link appends to a list until
 * the layer's limit is reached; from then on it lets select_neighbours pick from the old links and
 * the new one, after measure_links has filled in distances the list lacks. add_to_layers only
 * makes sure that an item has entries.
 */
#include "lorpex/src/link_update.h"

#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/neighbour_selection.h"

namespace lorpex {

template <class D>
bool measure_links(std::uint32_t item, std::vector<ScoredItem>& pairs, const FrozenView& view) {
  auto owner = view.frozen_item(item);
  if (!owner) return false;
  for (ScoredItem& p : pairs) {
    auto other = view.frozen_item(p.item);
    if (!other) return false;
    p.distance = D::distance(*owner, *other);
  }
  return true;
}

void add_to_layers(Layers& layers, std::uint32_t item, std::size_t level) {
  // Both bounds matter: level 4 with two layers touches layers 0 and 1 and creates none.
  for (std::size_t i = 0; i <= level && i < layers.size(); ++i) layers[i]->insert_if_absent(item);
}

template <class D>
void record_link(GraphBuildState& state, std::uint32_t item, std::uint32_t linked, std::size_t level,
                 const FrozenView& view, float distance) {
  if (item == linked || level >= state.layers.size()) return;
  const std::size_t limit = layer_limit(level);
  // The limit test and the change share one update call; split in two, another thread could fill
  // the list in between. Below the limit nothing looks for duplicates, so recording a link twice
  // lists it twice.
  state.layers[level]->update(item, [&](LayerLinks& links) {
    if (links.count < limit) {
      links.push({distance, linked});
      return;
    }
    // The new link competes with the old ones: dropping it would leave the new item without the
    // back-link that makes it reachable.
    std::vector<ScoredItem> pairs(links.links().begin(), links.links().end());
    // Measuring works on the copy, so a vector missing halfway leaves the list itself untouched.
    if (!links.distances_known && !measure_links<D>(item, pairs, view)) return;
    pairs.push_back({distance, linked});
    // The choice is among limit + 1 pairs, and the list then takes the order of the choice instead
    // of the order of arrival.
    auto chosen = select_neighbours<D>(std::move(pairs), level, view, state.alpha);
    if (chosen) links = LayerLinks::from(*chosen);
  });
}

#define LORPEX_INSTANTIATE_RECORD_LINK(D)                                                       \
  template void record_link<D>(GraphBuildState&, std::uint32_t, std::uint32_t, std::size_t, \
                               const FrozenView&, float);
LORPEX_INSTANTIATE_RECORD_LINK(Cosine)
LORPEX_INSTANTIATE_RECORD_LINK(Euclidean)
LORPEX_INSTANTIATE_RECORD_LINK(Manhattan)
template bool measure_links<Cosine>(std::uint32_t, std::vector<ScoredItem>&, const FrozenView&);
template bool measure_links<Euclidean>(std::uint32_t, std::vector<ScoredItem>&, const FrozenView&);
template bool measure_links<Manhattan>(std::uint32_t, std::vector<ScoredItem>&, const FrozenView&);

}  // namespace lorpex
