/*
 * Links surviving items again by searching the graph when their stored lists pointed at removed
 * items. First lists_losing_neighbours picks those lists from the stored records, then
 * relink_items handles them in parallel. For each, relink_item walks down from the entry points,
 * joins what it finds with the item's current list, selects neighbours, writes the list and adds
 * the links back. The layers are shared by all workers, so a list can change between the moment it
 * is read and the moment it is written.
 */
#include "lorpex/src/relink.h"

#include <algorithm>

#include "common/try.h"
#include "lorpex/src/build_pool.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/layer_walk.h"
#include "lorpex/src/link_update.h"
#include "lorpex/src/neighbour_selection.h"

namespace lorpex {
namespace {

// Compares ids only, since lists carried over by the repair may hold 0 in place of a real
// distance.
bool holds(std::span<const ScoredItem> pairs, std::uint32_t item) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const ScoredItem& p) { return p.item == item; });
}

// The entry points of layer `level` for `query`: the nearest item of each layer above it.
template <class D>
std::expected<std::vector<std::uint32_t>, IndexError> descend(GraphBuildState& state, const ItemNode& query,
                                                              std::size_t level, const FrozenView& view,
                                                              BuildStats& stats) {
  std::vector<std::uint32_t> eps = state.entry_points;
  // With max_level 3 and level 1 this walks layers 3 and 2, keeping one item each time. At level
  // == max_level the loop does not run and the entry points are returned as they are.
  for (std::size_t l = state.max_level; l > level && !eps.empty(); --l) {
    ASSIGN_OR_RETURN(auto nearest, walk_layer<D>(state, query, eps, l, 1, view, stats));
    eps.assign(1, nearest[0].item);
  }
  return eps;
}

template <class D>
std::expected<void, IndexError> relink_item(GraphBuildState& state, const InsertRecord& record,
                                            const FrozenView& view, BuildStats& stats,
                                            std::atomic<std::uint64_t>& counter) {
  // fetch_add returns the value before the addition, so a fresh counter asks at its first record
  // too.
  if (cancellation_due(counter.fetch_add(1)) && state.cancelled()) {
    return std::unexpected(IndexError::BuildCancelled{});
  }
  // Layers above max_level are stored but no search enters them.
  if (record.level > state.max_level) return {};
  const std::size_t limit = layer_limit(record.level);
  LayerMap& layer = *state.layers[record.level];
  ASSIGN_OR_RETURN(ItemNode query, view.frozen_item(record.item));
  ASSIGN_OR_RETURN(auto eps, descend<D>(state, query, record.level, view, stats));
  ASSIGN_OR_RETURN(auto candidates, walk_layer<D>(state, query, eps, record.level, state.ef_construction, view, stats));
  std::vector<ScoredItem> before;
  if (auto current = layer.snapshot(record.item)) before.assign(current->links().begin(), current->links().end());
  // Distances are computed anew because the stored ones may be unknown. A neighbour whose vector
  // cannot be read is left out of the candidates, and since it stays in the earlier list it is
  // also dropped below.
  for (const ScoredItem& p : before) {
    auto other = view.frozen_item(p.item);
    if (other && !holds(candidates, p.item)) candidates.push_back({D::distance(query, *other), p.item});
  }
  // The item is already in the graph, so the walk can find it, and a repaired list can contain it
  // as well.
  std::erase_if(candidates, [&](const ScoredItem& p) { return p.item == record.item; });
  ASSIGN_OR_RETURN(auto chosen, select_neighbours<D>(std::move(candidates), record.level, view, state.alpha));

  layer.update(record.item, [&](LayerLinks& links) {
    // Links that other records added since the snapshot stay candidates too.
    std::vector<ScoredItem> pairs = chosen;
    // With an earlier list of 2 and 3, a choice of 2 and 7, and a current list of 2, 3 and 9, the
    // result is 2, 7 and 9: item 3 was considered and rejected, while 9 arrived in the meantime.
    for (const ScoredItem& p : links.links()) {
      if (!holds(before, p.item) && !holds(pairs, p.item)) pairs.push_back(p);
    }
    if (pairs.size() > limit) {
      // The pairs are not moved in, because they are still needed if the selection fails. The
      // resize then cuts from the end, where the links added by others stand.
      auto again = select_neighbours<D>(pairs, record.level, view, state.alpha);
      if (again) pairs = std::move(*again);
      pairs.resize(std::min(pairs.size(), limit));
    }
    links = LayerLinks::from(pairs);
  });
  // Done after the update has returned, so that changing a neighbour's list is not nested inside
  // changing this one.
  for (const ScoredItem& p : chosen) record_link<D>(state, p.item, record.item, record.level, view, p.distance);
  return {};
}

}  // namespace

// Works on the lists as stored, before any repair. Since repair_links moves its records out, this
// must see them first. Records that failed to decode are skipped here.
std::vector<InsertRecord> lists_losing_neighbours(const std::vector<LinkRecordOrError>& records,
                                                  const Bitmap& to_delete) {
  std::vector<InsertRecord> out;
  if (to_delete.isEmpty()) return out;
  for (const LinkRecordOrError& record : records) {
    if (!record || to_delete.contains(record->item)) continue;
    if (record->links.intersect(to_delete)) out.push_back({record->item, record->level});
  }
  return out;
}

template <class D>
std::expected<void, IndexError> relink_items(GraphBuildState& state, std::span<const InsertRecord> records,
                                             const FrozenView& view, BuildStats& stats,
                                             std::atomic<std::uint64_t>& counter) {
  return parallel_for_each_until_error(records.size(), [&](std::size_t i) {
    return relink_item<D>(state, records[i], view, stats, counter);
  });
}

#define LORPEX_INSTANTIATE_RELINK(D)                                                                \
  template std::expected<void, IndexError> relink_items<D>(GraphBuildState&, std::span<const InsertRecord>, \
                                                           const FrozenView&, BuildStats&,          \
                                                           std::atomic<std::uint64_t>&);
LORPEX_INSTANTIATE_RELINK(Cosine)
LORPEX_INSTANTIATE_RELINK(Euclidean)
LORPEX_INSTANTIATE_RELINK(Manhattan)

}  // namespace lorpex
