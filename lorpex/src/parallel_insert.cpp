/*
 * Inserts items into a layered neighbour graph held in memory, one task per record. Each task
 * narrows its entry points to a single nearest item on the layers above its own, then links the
 * item on its own layers from the top down, where the neighbours chosen on one layer start the
 * walk on the next. Tasks share the state, the stats and the counter.
 */
#include "lorpex/src/parallel_insert.h"

#include <vector>

#include "common/fatal.h"
#include "common/try.h"
#include "lorpex/src/build_pool.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/layer_walk.h"
#include "lorpex/src/link_update.h"
#include "lorpex/src/neighbour_selection.h"

namespace lorpex {

template <class D>
std::expected<void, IndexError> insert_item(GraphBuildState& state, const InsertRecord& record,
                                            const FrozenView& view, BuildStats& stats,
                                            std::atomic<std::uint64_t>& counter) {
  // fetch_add returns the count before the addition, so each task gets its own number and the
  // first one after a zero start gets 0. The callback is asked only when that number is due.
  if (cancellation_due(counter.fetch_add(1)) && state.cancelled()) {
    return std::unexpected(IndexError::BuildCancelled{});
  }
  // A copy, because the descent overwrites it while other tasks read the shared entry points.
  std::vector<std::uint32_t> eps = state.entry_points;
  ASSIGN_OR_RETURN(ItemNode query, view.frozen_item(record.item));

  // With max_level 3 and level 1 this visits layers 3 and 2; an item at or above max_level skips
  // it.
  for (std::size_t l = state.max_level; l > record.level; --l) {
    ASSIGN_OR_RETURN(auto nearest, walk_layer<D>(state, query, eps, l, 1, view, stats));
    // The driver gives a graph above an item's level at least one entry point.
    if (nearest.empty()) common::fatal_error("No neighbor was found");
    eps.assign(1, nearest[0].item);
  }

  add_to_layers(state.layers, record.item, record.level);
  // Counts down to layer 0 inclusive: level 2 gives 2, 1, 0. The index is unsigned, so a test for
  // l >= 0 would never end.
  for (std::size_t l = record.level + 1; l-- > 0;) {
    ASSIGN_OR_RETURN(auto candidates, walk_layer<D>(state, query, eps, l, state.ef_construction, view, stats));
    // A replaced item's old place in the stored graph leads the walk to the item itself.
    std::erase_if(candidates, [&](const ScoredItem& p) { return p.item == record.item; });
    eps.clear();
    ASSIGN_OR_RETURN(auto chosen, select_neighbours<D>(std::move(candidates), l, view, state.alpha));
    for (const ScoredItem& p : chosen) {
      record_link<D>(state, record.item, p.item, l, view, p.distance);
      record_link<D>(state, p.item, record.item, l, view, p.distance);
      eps.push_back(p.item);
      // Relaxed order is enough for a plain tally that no other data depends on.
      stats.n_links_added.fetch_add(2, std::memory_order_relaxed);
    }
  }
  return {};
}

template <class D>
std::expected<void, IndexError> insert_items(GraphBuildState& state,
                                             std::span<const InsertRecord> records,
                                             const FrozenView& view, BuildStats& stats,
                                             std::atomic<std::uint64_t>& counter) {
  return parallel_for_each_until_error(records.size(), [&](std::size_t i) {
    return insert_item<D>(state, records[i], view, stats, counter);
  });
}

// The template bodies live in this source file, so each distance needs an instantiation here to be
// linkable from elsewhere.
#define LORPEX_INSTANTIATE_INSERT(D)                                                              \
  template std::expected<void, IndexError> insert_items<D>(                                       \
      GraphBuildState&, std::span<const InsertRecord>, const FrozenView&, BuildStats&,            \
      std::atomic<std::uint64_t>&);                                                               \
  template std::expected<void, IndexError> insert_item<D>(GraphBuildState&, const InsertRecord&, \
                                                          const FrozenView&, BuildStats&,         \
                                                          std::atomic<std::uint64_t>&);
LORPEX_INSTANTIATE_INSERT(Cosine)
LORPEX_INSTANTIATE_INSERT(Euclidean)
LORPEX_INSTANTIATE_INSERT(Manhattan)

}  // namespace lorpex
