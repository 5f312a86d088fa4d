#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/build_state.h"
#include "lorpex/src/build_stats.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/node.h"

namespace lorpex::testing {

// The shared state of a build over items and stored links given in memory, for the build stages'
// unit tests: add items and links, then take view() and state() (the view is built on first use).
template <class D = Euclidean>
class BuildFixture {
 public:
  explicit BuildFixture(std::size_t dimensions) : dimensions_(dimensions) {}

  void item(std::uint32_t id, const std::vector<float>& vector) {
    Bytes bytes = float_bytes(vector);
    items_.push_back({id, &values_.emplace_back(encode_item_node(D::header(bytes), bytes))});
  }
  void links(std::uint32_t id, std::uint8_t level, const std::vector<std::uint32_t>& ids) {
    Bitmap bitmap;
    for (std::uint32_t i : ids) bitmap.add(i);
    links_.push_back({id, level, &values_.emplace_back(encode_links_node(bitmap))});
  }

  const FrozenView& view() {
    if (!view_) {
      view_.emplace(0, dimensions_, items_.size() + links_.size());
      for (const auto& [id, value] : items_) {
        if (!view_->add_item(id, *value)) std::abort();
      }
      view_->finish_items();
      for (const auto& [id, level, value] : links_) view_->add_links(id, level, *value);
    }
    return *view_;
  }

  // A build state with `layer_count` empty in-memory layers.
  GraphBuildState& state(std::size_t layer_count = 1) {
    if (!state_) {
      state_ = std::make_unique<GraphBuildState>();
      add_empty_layers(state_->layers, layer_count, view());
      state_->visited = std::make_unique<VisitedListPool>(view().item_count());
      state_->ef_construction = 100;
    }
    return *state_;
  }

  BuildStats stats;

 private:
  struct StoredItem {
    std::uint32_t id;
    const ByteBuffer* value;
  };
  struct StoredLinks {
    std::uint32_t id;
    std::uint8_t level;
    const ByteBuffer* value;
  };

  std::size_t dimensions_;
  std::deque<ByteBuffer> values_;
  std::vector<StoredItem> items_;
  std::vector<StoredLinks> links_;
  std::optional<FrozenView> view_;
  std::unique_ptr<GraphBuildState> state_;
};

// The ids of an item's in-memory list on a layer, in list order; empty when it has none.
inline std::vector<std::uint32_t> listed_ids(LayerMap& layer, std::uint32_t item) {
  std::vector<std::uint32_t> out;
  if (auto links = layer.snapshot(item)) {
    for (const ScoredItem& p : links->links()) out.push_back(p.item);
  }
  return out;
}

// The ids of a pair list, in order.
inline std::vector<std::uint32_t> ids_of(const std::vector<ScoredItem>& pairs) {
  std::vector<std::uint32_t> out;
  for (const ScoredItem& p : pairs) out.push_back(p.item);
  return out;
}

}  // namespace lorpex::testing
