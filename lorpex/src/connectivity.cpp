#include "lorpex/src/connectivity.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/layer_walk.h"

namespace lorpex {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Layer 0 by item ordinal, read from the in-memory lists: how many lists name each item, and which
// items a walk from the entry points reaches.
class LayerZero {
 public:
  LayerZero(LayerMap& layer, const FrozenView& view) : layer_(layer), view_(view), in_(view.item_count()) {
    layer.for_each([&](std::uint32_t item, const LayerLinks& links) {
      for (const ScoredItem& p : links.links()) {
        auto to = view.ordinal(p.item);
        if (to && p.item != item) ++in_[*to];
      }
    });
  }

  void reach_from(std::span<const std::uint32_t> ids) {
    reached_.assign(in_.size(), false);
    for (std::uint32_t id : ids) {
      if (auto o = view_.ordinal(id)) spread(*o);
    }
  }
  // Marks `ordinal` and everything its list leads to as reached.
  void spread(std::uint32_t ordinal) {
    if (reached_[ordinal]) return;
    std::deque<std::uint32_t> queue{ordinal};
    reached_[ordinal] = true;
    while (!queue.empty()) {
      for (std::uint32_t n : links_of(queue.front())) {
        if (!reached_[n]) reached_[n] = true, queue.push_back(n);
      }
      queue.pop_front();
    }
  }
  // The ordinals an item's list names.
  std::vector<std::uint32_t> links_of(std::uint32_t ordinal) const {
    std::vector<std::uint32_t> out;
    if (auto links = layer_.snapshot(view_.id_at(ordinal))) {
      for (const ScoredItem& p : links->links()) {
        if (auto o = view_.ordinal(p.item); o && *o != ordinal) out.push_back(*o);
      }
    }
    return out;
  }
  void relinked(std::uint32_t dropped, std::uint32_t added) {
    if (dropped != kNone) --in_[dropped];
    ++in_[added];
  }

  std::size_t size() const { return in_.size(); }
  bool reached(std::uint32_t o) const { return reached_[o]; }
  std::uint32_t lists_naming(std::uint32_t o) const { return in_[o]; }

 private:
  LayerMap& layer_;
  const FrozenView& view_;
  std::vector<std::uint32_t> in_;
  std::vector<bool> reached_;
};

// The reached items near `u`, nearest first: its own neighbours, then what a walk from the entry
// points finds.
template <class D>
std::vector<ScoredItem> reached_near(GraphBuildState& state, const LayerZero& graph, std::uint32_t u,
                                     const FrozenView& view, BuildStats& stats) {
  const ItemNode& query = view.node_at(u);
  std::vector<ScoredItem> near;
  for (std::uint32_t v : graph.links_of(u)) {
    if (graph.reached(v)) near.push_back({D::distance(query, view.node_at(v)), view.id_at(v)});
  }
  std::sort(near.begin(), near.end(), pair_less);
  auto found = walk_layer<D>(state, query, state.entry_points, 0, state.ef_construction, view, stats);
  if (!found) return near;
  std::sort(found->begin(), found->end(), pair_less);
  for (const ScoredItem& p : *found) {
    auto o = view.ordinal(p.item);
    const bool listed = std::any_of(near.begin(), near.end(), [&](const ScoredItem& n) { return n.item == p.item; });
    if (o && *o != u && graph.reached(*o) && !listed) near.push_back(p);
  }
  return near;
}

// Gives `v` a link to `u`: appended while its list has room, else in place of its farthest link
// to an item that another list names too. Returns the ordinal of the dropped link (kNone when
// appended), or none when no link of v may go.
template <class D>
std::optional<std::uint32_t> link_to(LayerMap& layer, const LayerZero& graph, std::uint32_t v, std::uint32_t u,
                                     float distance, const FrozenView& view) {
  std::optional<std::uint32_t> dropped;
  layer.update(view.id_at(v), [&](LayerLinks& links) {
    if (links.count < kMaxLinksLayer0) {
      links.push({distance, view.id_at(u)});
      dropped = kNone;
      return;
    }
    const ItemNode& owner = view.node_at(v);
    std::optional<std::size_t> victim;
    float farthest = -1.0f;
    for (std::size_t i = 0; i < links.count; ++i) {
      auto w = view.ordinal(links.pairs[i].item);
      if (!w || graph.lists_naming(*w) < 2) continue;
      const float d = D::distance(owner, view.node_at(*w));
      if (!victim || d > farthest) victim = i, farthest = d;
    }
    if (!victim) return;
    dropped = *view.ordinal(links.pairs[*victim].item);
    links.pairs[*victim] = {distance, view.id_at(u)};
  });
  return dropped;
}

}  // namespace

template <class D>
std::size_t connect_unreached(GraphBuildState& state, const FrozenView& view, BuildStats& stats) {
  if (state.layers.empty() || state.entry_points.empty()) return 0;
  LayerMap& layer = *state.layers[0];
  LayerZero graph(layer, view);
  std::size_t unreached = 0;
  // A dropped link can leave its item named only by lists that are themselves unreached; a
  // second pass from a fresh walk links those.
  for (int pass = 0; pass < 3; ++pass) {
    graph.reach_from(state.entry_points);
    unreached = 0;
    for (std::uint32_t u = 0; u < graph.size(); ++u) {
      if (graph.reached(u)) continue;
      ++unreached;
      for (const ScoredItem& near : reached_near<D>(state, graph, u, view, stats)) {
        const std::uint32_t v = *view.ordinal(near.item);
        if (auto dropped = link_to<D>(layer, graph, v, u, near.distance, view)) {
          graph.relinked(*dropped, u);
          graph.spread(u);
          break;
        }
      }
    }
    if (unreached == 0) return 0;
  }
  graph.reach_from(state.entry_points);
  unreached = 0;
  for (std::uint32_t u = 0; u < graph.size(); ++u) unreached += !graph.reached(u);
  return unreached;
}

template std::size_t connect_unreached<Cosine>(GraphBuildState&, const FrozenView&, BuildStats&);
template std::size_t connect_unreached<Euclidean>(GraphBuildState&, const FrozenView&, BuildStats&);
template std::size_t connect_unreached<Manhattan>(GraphBuildState&, const FrozenView&, BuildStats&);

}  // namespace lorpex
