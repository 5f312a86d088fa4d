/*
 * Searches one layer of a graph under construction, nearest candidate first. walk_layer keeps a
 * heap of items still to expand and a min-max heap of the best pairs so far; get_neighbours
 * supplies the links of each expanded item, and a visited set keeps an item from being measured
 * again when several lists name it. The walk ends when the nearest open candidate is farther than
 * the worst kept result.
 */
#include "lorpex/src/layer_walk.h"

#include <algorithm>
#include <bit>

#include "lorpex/src/distance.h"
#include "lorpex/src/min_max_heap.h"

namespace lorpex {
namespace {

// Candidate order: the top of the max-heap is the nearest pair; on equal distance bit patterns
// the larger item id.
struct CandidateLess {
  bool operator()(const ScoredItem& a, const ScoredItem& b) const {
    // For distances that are not negative, the bit patterns read as unsigned integers sort like
    // the floats: 1.0 is 0x3F800000 and 2.0 is 0x40000000. With the id as tie-break, the order of
    // expansion does not depend on the order of arrival.
    const std::uint32_t da = std::bit_cast<std::uint32_t>(a.distance);
    const std::uint32_t db = std::bit_cast<std::uint32_t>(b.distance);
    return da != db ? da > db : a.item < b.item;
  }
};

struct PairLess {
  bool operator()(const ScoredItem& a, const ScoredItem& b) const { return pair_less(a, b); }
};

}  // namespace

void get_neighbours(GraphBuildState& state, std::uint32_t item, std::size_t level,
                    const FrozenView& view, BuildStats& build_stats, std::vector<std::uint32_t>& out) {
  out.clear();
  // A layer is one byte in the key, so without the 0xFF test the cast below would turn level 256
  // into layer 0. When the in-memory layers already hold the stored links, only those are listed.
  if (view.has_links() && level <= 0xFF && !state.layers_hold_stored_links) {
    auto stored = view.frozen_links(item, static_cast<std::uint8_t>(level));
    // An item without a stored list adds nothing and is not counted, while an empty stored list
    // still counts as a hit.
    if (stored && *stored) {
      build_stats.lmdb_hits.fetch_add(1, std::memory_order_relaxed);
      for (std::uint32_t id : **stored) out.push_back(id);
    }
  }
  if (level < state.layers.size()) state.layers[level]->append_ids(item, out);
}

template <class D>
std::expected<std::vector<ScoredItem>, IndexError> walk_layer(
    GraphBuildState& state, const ItemNode& query, std::span<const std::uint32_t> entry_points,
    std::size_t level, std::uint64_t ef, const FrozenView& view, BuildStats& build_stats) {
  std::vector<ScoredItem> candidates;
  MinMaxHeap<ScoredItem, PairLess> results;
  // The heap grows on demand past this; an ef beyond the item count reserves nothing extra.
  results.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(ef, view.item_count() + entry_points.size())));
  auto visited = state.visited->acquire();

  for (std::uint32_t e : entry_points) {
    auto ordinal = view.ordinal(e);
    // A missing entry point fails the whole walk, unlike a missing neighbour further down.
    if (!ordinal) return std::unexpected(IndexError::MissingKey{view.index(), "Item", e, 0});
    const ScoredItem p{D::distance(query, view.node_at(*ordinal)), e};
    candidates.push_back(p);
    std::push_heap(candidates.begin(), candidates.end(), CandidateLess{});
    results.push(p);
    // Marked here so that a neighbour list leading back to an entry point does not add it again.
    visited->visit(*ordinal);
  }

  std::vector<std::uint32_t> neighbours;
  // (id, ordinal) of the neighbours not yet visited, so each vector can be prefetched one step
  // before its distance is computed.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fresh;
  while (!candidates.empty()) {
    const ScoredItem c = candidates.front();
    // Never asked of an empty heap: whatever enters candidates either enters the results too or
    // meets results that are already full. The value stays fixed while the neighbours of c are
    // handled.
    const float f = results.max().distance;
    // While fewer than ef results are held, every candidate is also a result, so this cannot end
    // the walk early. A candidate at exactly the worst distance is still expanded.
    if (c.distance > f) break;
    std::pop_heap(candidates.begin(), candidates.end(), CandidateLess{});
    candidates.pop_back();
    get_neighbours(state, c.item, level, view, build_stats, neighbours);
    fresh.clear();
    for (std::uint32_t n : neighbours) {
      // An item missing from the view was deleted since an earlier build: skipped.
      auto ordinal = view.ordinal(n);
      // visit is true only the first time, so an id found in both the stored and the in-memory
      // list is measured once.
      if (ordinal && visited->visit(*ordinal)) {
        fresh.emplace_back(n, *ordinal);
        view.prefetch_node(*ordinal);
      }
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (i + 1 < fresh.size()) __builtin_prefetch(view.node_at(fresh[i + 1].second).vector.data());
      const ScoredItem p{D::distance(query, view.node_at(fresh[i].second)), fresh[i].first};
      // Once ef results are held, only a strictly nearer neighbour goes on. Written as a negation
      // so that a NaN distance counts as not nearer.
      if (!(f > p.distance) && results.size() >= ef) continue;
      candidates.push_back(p);
      std::push_heap(candidates.begin(), candidates.end(), CandidateLess{});
      if (results.size() == ef) {
        // f may be out of date by now, as earlier neighbours of c can have pushed the maximum
        // down, so the pair is compared with the current one. A pair that loses here still remains
        // a candidate.
        if (!pair_less(results.max(), p)) results.replace_max(p);
      } else {
        results.push(p);
      }
    }
  }
  return std::move(results).into_vector();
}

// The template body is in this file, so a distance without a line here fails at link time when
// walk_layer is used with it.
#define LORPEX_INSTANTIATE_WALK(D)                                                         \
  template std::expected<std::vector<ScoredItem>, IndexError> walk_layer<D>(             \
      GraphBuildState&, const ItemNode&, std::span<const std::uint32_t>, std::size_t,      \
      std::uint64_t, const FrozenView&, BuildStats&);
LORPEX_INSTANTIATE_WALK(Cosine)
LORPEX_INSTANTIATE_WALK(Euclidean)
LORPEX_INSTANTIATE_WALK(Manhattan)

}  // namespace lorpex
