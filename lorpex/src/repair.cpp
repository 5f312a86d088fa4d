/*
 * Brings the link lists of an earlier build into the layers of the current one. First
 * iter_frozen_links decodes the stored lists and creates the layer maps they need, then
 * repair_links runs repair_item_links on each record in parallel. The order matters: the workers
 * index the layers by level and never add one, so the layers must all exist before they start.
 */
#include "lorpex/src/repair.h"

#include "common/try.h"
#include "lorpex/src/build_pool.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/neighbour_selection.h"
#include "lorpex/src/parallel_insert.h"

namespace lorpex {

std::vector<LinkRecordOrError> iter_frozen_links(const FrozenView& view, GraphBuildState& state) {
  std::vector<LinkRecordOrError> records;
  records.reserve(view.link_entries().size());
  for (const FrozenView::StoredLinks& entry : view.link_entries()) {
    // Any value but a Links node under a Links key (an Item node included) is damage.
    auto links = decode_links_node(entry.value);
    if (!links) {
      // The error takes the place of the record, so it surfaces only when repair_item_links
      // reaches that element.
      records.push_back(std::unexpected(IndexError(std::move(links).error())));
      continue;
    }
    // A list on level 2 needs three maps, for levels 0 to 2.
    add_empty_layers(state.layers, std::size_t{entry.level} + 1, view);
    records.push_back(LinkRecord{entry.item, entry.level, std::move(*links)});
  }
  return records;
}

template <class D>
std::expected<void, IndexError> repair_item_links(GraphBuildState& state, LinkRecordOrError& element,
                                                  const Bitmap& to_delete, const FrozenView& view,
                                                  std::atomic<std::uint64_t>& counter) {
  if (cancellation_due(counter.fetch_add(1)) && state.cancelled()) {
    return std::unexpected(IndexError::BuildCancelled{});
  }
  // Moves the record out, so an element can be repaired only once. A damaged element ends the
  // repair here, before the test for removed items, as it carries no item id to test.
  ASSIGN_OR_RETURN(const LinkRecord record, std::move(element));
  if (to_delete.contains(record.item)) return {};

  const std::size_t limit = layer_limit(record.level);
  LayerMap& layer = *state.layers[record.level];
  std::vector<ScoredItem> list;
  if (auto current = layer.snapshot(record.item)) {
    list.assign(current->links().begin(), current->links().end());
  }

  // If the stored list is 4 and 5, item 4 is removed and its own list is 1, 2 and 3, the
  // candidates become 1, 2, 3 and 5. A removed item whose list is absent or unreadable adds
  // nothing.
  Bitmap candidates = record.links;
  for (std::uint32_t removed : record.links & to_delete) {
    auto bridged = view.frozen_links(removed, static_cast<std::uint8_t>(record.level));
    if (bridged && *bridged) candidates |= **bridged;
  }
  // Subtracted after the loop because the bridged lists can name removed items too. Those are not
  // bridged in turn.
  candidates -= to_delete;

  // An item found in both sets counts twice, so the sum may overstate the merged list but never
  // understate it. When it fits, no vectors are read: the candidates get 0 as distance and the
  // list is marked as having unknown distances.
  if (candidates.cardinality() + list.size() <= limit) {
    std::vector<ScoredItem> merged;
    merged.reserve(limit);
    for (std::uint32_t c : candidates) merged.push_back({0.0f, c});
    merged.insert(merged.end(), list.begin(), list.end());
    layer.replace(record.item, LayerLinks::from(merged, /*distances_known=*/false));
    return {};
  }
  // Selection needs real distances, so on this path a vector that cannot be read fails the repair.
  // Links added by this build keep the distance they came with.
  ASSIGN_OR_RETURN(ItemNode self, view.frozen_item(record.item));
  for (std::uint32_t c : candidates) {
    ASSIGN_OR_RETURN(ItemNode other, view.frozen_item(c));
    list.push_back({D::distance(self, other), c});
  }
  ASSIGN_OR_RETURN(auto chosen, select_neighbours<D>(std::move(list), record.level, view, state.alpha));
  layer.replace(record.item, LayerLinks::from(chosen));
  return {};
}

template <class D>
std::expected<void, IndexError> repair_links(GraphBuildState& state,
                                             std::vector<LinkRecordOrError> records,
                                             const Bitmap& to_delete, const FrozenView& view,
                                             std::atomic<std::uint64_t>& counter) {
  // Each call moves from its own element of the vector, which this function owns until all calls
  // are done.
  return parallel_for_each_until_error(records.size(), [&](std::size_t i) {
    return repair_item_links<D>(state, records[i], to_delete, view, counter);
  });
}

#define LORPEX_INSTANTIATE_REPAIR(D)                                                          \
  template std::expected<void, IndexError> repair_links<D>(                                   \
      GraphBuildState&, std::vector<LinkRecordOrError>, const Bitmap&, const FrozenView&,     \
      std::atomic<std::uint64_t>&);                                                           \
  template std::expected<void, IndexError> repair_item_links<D>(                              \
      GraphBuildState&, LinkRecordOrError&, const Bitmap&, const FrozenView&,                 \
      std::atomic<std::uint64_t>&);
LORPEX_INSTANTIATE_REPAIR(Cosine)
LORPEX_INSTANTIATE_REPAIR(Euclidean)
LORPEX_INSTANTIATE_REPAIR(Manhattan)

}  // namespace lorpex
