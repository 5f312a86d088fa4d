#include "lorpex/src/build_state.h"

#include <algorithm>
#include <variant>

namespace lorpex {

LayerLinks LayerLinks::from(std::span<const ScoredItem> list) {
  LayerLinks links;
  links.count = static_cast<std::uint16_t>(list.size());
  std::copy(list.begin(), list.end(), links.pairs.begin());
  return links;
}

void LayerMap::append_ids(std::uint32_t item, std::vector<std::uint32_t>& out) {
  Map::const_accessor entry;
  map_.insert(entry, item);
  for (const ScoredItem& p : entry->second.links()) out.push_back(p.item);
}

std::optional<LayerLinks> LayerMap::snapshot(std::uint32_t item) const {
  Map::const_accessor entry;
  if (!map_.find(entry, item)) return std::nullopt;
  return entry->second;
}

void LayerMap::insert_if_absent(std::uint32_t item) {
  Map::const_accessor entry;
  map_.insert(entry, item);
}

void LayerMap::replace(std::uint32_t item, const LayerLinks& links) {
  Map::accessor entry;
  map_.insert(entry, item);
  entry->second = links;
}

void add_empty_layers(Layers& layers, std::size_t count) {
  while (layers.size() < count) layers.push_back(std::make_unique<LayerMap>());
}

FrozenView::FrozenView(std::uint16_t index, std::size_t dimensions, std::size_t expected_entries)
    : index_(index),
      dimensions_(dimensions),
      item_ordinals_(expected_entries),
      link_positions_(expected_entries) {}

std::expected<void, IndexError> FrozenView::add_item(std::uint32_t id, Bytes value) {
  auto node = decode_item_node(value, dimensions_);
  if (!node) return std::unexpected(IndexError::decoding(node.error()));
  if (item_ordinals_.insert(id, static_cast<std::uint32_t>(nodes_.size()))) nodes_.push_back(*node);
  return {};
}

void FrozenView::add_links(std::uint32_t id, std::uint8_t level, Bytes value) {
  if (link_positions_.insert(link_key(id, level), static_cast<std::uint32_t>(links_.size()))) {
    links_.push_back({id, level, value});
  }
}

std::optional<std::size_t> FrozenView::item_size() const {
  if (nodes_.empty()) return std::nullopt;
  return 5 + 4 * dimensions_;
}

std::expected<ItemNode, IndexError> FrozenView::frozen_item(std::uint32_t id) const {
  auto ordinal = item_ordinals_.find(id);
  if (!ordinal) return std::unexpected(IndexError::MissingKey{index_, "Item", id, 0});
  return nodes_[*ordinal];
}

std::expected<std::optional<Bitmap>, IndexError> FrozenView::frozen_links(std::uint32_t id,
                                                                         std::uint8_t level) const {
  auto position = link_positions_.find(link_key(id, level));
  if (!position) return std::nullopt;
  auto node = decode_node(links_[*position].value);
  if (!node) return std::unexpected(IndexError::decoding(node.error()));
  if (auto* links = std::get_if<LinksNode>(&*node)) return std::move(links->links);
  return std::nullopt;
}

}  // namespace lorpex
