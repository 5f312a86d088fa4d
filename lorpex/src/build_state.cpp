/*
 * Holds the two stores a build works on: a view that indexes the stored items and links, and
 * layers that keep the link lists under change. Adding an item gives it an ordinal, its position
 * in the node table, and finish_items then picks the cheapest lookup the ids allow. Layer 0 uses
 * those ordinals as slot numbers. Item values are decoded when added, link values only when asked
 * for.
 */
#include "lorpex/src/build_state.h"

#include <algorithm>
#include <variant>

#include "common/fatal.h"
#include "common/try.h"

namespace lorpex {

LayerLinks LayerLinks::from(std::span<const ScoredItem> list, bool distances_known) {
  // pairs is a fixed array of that size, so a longer list would be copied past its end.
  if (list.size() > kMaxLinksLayer0) {
    common::fatal_error("a link list holds " + std::to_string(list.size()) + " pairs, more than " +
                        std::to_string(kMaxLinksLayer0));
  }
  LayerLinks links;
  links.count = static_cast<std::uint16_t>(list.size());
  links.distances_known = distances_known;
  std::copy(list.begin(), list.end(), links.pairs.begin());
  return links;
}

// Slots are allocated once, so the view must hold all its items by now: a later ordinal would
// index past the array.
LayerMap::LayerMap(const FrozenView* dense_over) : view_(dense_over) {
  if (view_ != nullptr) {
    dense_size_ = view_->item_count();
    slots_ = std::make_unique<Slot[]>(dense_size_);
  }
}

LayerMap::Slot* LayerMap::slot(std::uint32_t item) {
  // Also covers a map without a view, so view_ is not dereferenced when null.
  if (dense_size_ == 0) return nullptr;
  auto ordinal = view_->ordinal(item);
  return ordinal ? &slots_[*ordinal] : nullptr;
}

void LayerMap::append_ids(std::uint32_t item, std::vector<std::uint32_t>& out) {
  auto append = [&](const LayerLinks& links) {
    for (const ScoredItem& p : links.links()) out.push_back(p.item);
  };
  if (Slot* s = slot(item)) {
    SlotLock lock(*s);
    s->present = true;
    append(s->links);
    return;
  }
  // A const_accessor takes a shared lock, so readers of one entry don't block each other; insert
  // leaves an existing entry as it is.
  Map::const_accessor entry;
  map_.insert(entry, item);
  append(entry->second);
}

std::optional<LayerLinks> LayerMap::snapshot(std::uint32_t item) {
  if (Slot* s = slot(item)) {
    SlotLock lock(*s);
    if (!s->present) return std::nullopt;
    return s->links;
  }
  Map::const_accessor entry;
  if (!map_.find(entry, item)) return std::nullopt;
  return entry->second;
}

void LayerMap::insert_if_absent(std::uint32_t item) {
  update(item, [](LayerLinks&) {});
}

void LayerMap::replace(std::uint32_t item, const LayerLinks& links) {
  update(item, [&](LayerLinks& entry) { entry = links; });
}

std::size_t LayerMap::size() const {
  std::size_t n = map_.size();
  for (std::uint32_t ordinal = 0; ordinal < dense_size_; ++ordinal) n += slots_[ordinal].present;
  return n;
}

void add_empty_layers(Layers& layers, std::size_t count, const FrozenView& view) {
  while (layers.size() < count) {
    layers.push_back(std::make_unique<LayerMap>(layers.empty() ? &view : nullptr));
  }
}

FrozenView::FrozenView(std::uint16_t index, std::size_t dimensions, std::size_t expected_entries)
    : index_(index),
      dimensions_(dimensions),
      item_ordinals_(expected_entries),
      link_positions_(expected_entries) {}

std::expected<void, IndexError> FrozenView::add_item(std::uint32_t id, Bytes value) {
  ASSIGN_OR_RETURN(ItemNode node, decode_item_node(value, dimensions_));
  // The ordinal is the position both vectors are about to fill, so they grow only when the id was
  // inserted.
  if (item_ordinals_.insert(id, static_cast<std::uint32_t>(nodes_.size()))) {
    nodes_.push_back(node);
    ids_.push_back(id);
  }
  return {};
}

void FrozenView::finish_items() {
  std::uint64_t max_id = 0;
  for (std::uint32_t ordinal = 0; ordinal < nodes_.size(); ++ordinal) max_id = std::max<std::uint64_t>(max_id, ids_[ordinal]);
  // Caps the table's size against scattered ids: 1000 items allow a highest id of 5023; from 5024
  // on, lookups stay with item_ordinals_.
  if (nodes_.empty() || max_id >= 4 * nodes_.size() + 1024) return;
  // The build adds ids in ascending order, so ids 0 .. n-1 usually are their own ordinals.
  identity_ordinals_ = true;
  for (std::uint32_t ordinal = 0; ordinal < nodes_.size(); ++ordinal) {
    identity_ordinals_ &= ids_[ordinal] == ordinal;
  }
  if (identity_ordinals_) return;
  // Ids 1, 2, 3 give a table of four entries: none, 0, 1, 2.
  direct_ordinals_.assign(max_id + 1, kNoOrdinal);
  for (std::uint32_t ordinal = 0; ordinal < nodes_.size(); ++ordinal) direct_ordinals_[ids_[ordinal]] = ordinal;
}

void FrozenView::add_links(std::uint32_t id, std::uint8_t level, Bytes value) {
  // Id and level share one key, so id 5 on level 2 is 5 * 256 + 2 = 1282.
  if (link_positions_.insert(link_key(id, level), static_cast<std::uint32_t>(links_.size()))) {
    links_.push_back({id, level, value});
  }
}

std::optional<std::size_t> FrozenView::item_size() const {
  if (nodes_.empty()) return std::nullopt;
  return 5 + 4 * dimensions_;
}

std::expected<ItemNode, IndexError> FrozenView::frozen_item(std::uint32_t id) const {
  auto found = ordinal(id);
  if (!found) return std::unexpected(IndexError::MissingKey{index_, "Item", id, 0});
  return nodes_[*found];
}

std::expected<std::optional<Bitmap>, IndexError> FrozenView::frozen_links(std::uint32_t id,
                                                                         std::uint8_t level) const {
  if (links_.empty()) return std::nullopt;
  auto position = link_positions_.find(link_key(id, level));
  if (!position) return std::nullopt;
  ASSIGN_OR_RETURN(Node node, decode_node(links_[*position].value));
  if (auto* links = std::get_if<LinksNode>(&node)) return std::move(links->links);
  return std::nullopt;
}

}  // namespace lorpex
