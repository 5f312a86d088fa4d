/*
 * Chooses an item's links by walking its candidates from nearest to farthest and dropping those
 * that lie closer to an already chosen neighbour than to the item. Vectors are read from the view
 * only when a comparison needs them.
 */
#include "lorpex/src/neighbour_selection.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "common/try.h"
#include "lorpex/src/distance.h"

namespace lorpex {

template <class D>
std::expected<std::vector<ScoredItem>, IndexError> select_neighbours(
    std::vector<ScoredItem> candidates, std::size_t level, const FrozenView& view, float alpha) {
  const std::size_t limit = layer_limit(level);
  std::sort(candidates.begin(), candidates.end(), pair_less);
  std::vector<ScoredItem> chosen;
  chosen.reserve(limit);
  // The chosen neighbours' vectors, read when first compared against.
  std::vector<std::optional<ItemNode>> chosen_nodes;
  chosen_nodes.reserve(limit);

  for (const ScoredItem& c : candidates) {
    if (chosen.size() == limit) break;
    // Stays empty for the first candidate, which has nothing to be compared with; its vector is
    // read later through chosen_nodes if a second one is tested.
    std::optional<ItemNode> c_node;
    bool keep = true;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (!c_node) {
        ASSIGN_OR_RETURN(c_node, view.frozen_item(c.item));
      }
      if (!chosen_nodes[i]) {
        ASSIGN_OR_RETURN(chosen_nodes[i], view.frozen_item(chosen[i].item));
      }
      const float d = D::distance(*c_node, *chosen_nodes[i]);
      // For non-negative floats the bit patterns order like the numbers. With alpha 1, 1.25
      // against 4.25 drops the candidate, while 1.25 against 1.25 keeps it.
      if (std::bit_cast<std::uint32_t>(d * alpha) < std::bit_cast<std::uint32_t>(c.distance)) {
        keep = false;
        break;
      }
    }
    if (keep) {
      chosen.push_back(c);
      // Pushed even when empty, so that index i means the same neighbour in both vectors.
      chosen_nodes.push_back(c_node);
    }
  }
  return chosen;
}

// The template body is visible only here, so a new distance type needs its own instantiation to
// link.
template std::expected<std::vector<ScoredItem>, IndexError> select_neighbours<Cosine>(
    std::vector<ScoredItem>, std::size_t, const FrozenView&, float);
template std::expected<std::vector<ScoredItem>, IndexError> select_neighbours<Euclidean>(
    std::vector<ScoredItem>, std::size_t, const FrozenView&, float);
template std::expected<std::vector<ScoredItem>, IndexError> select_neighbours<Manhattan>(
    std::vector<ScoredItem>, std::size_t, const FrozenView&, float);

}  // namespace lorpex
