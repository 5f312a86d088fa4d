#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/build_state.h"
#include "lorpex/src/index_error.h"

namespace lorpex {

// One link list stored by an earlier build.
struct LinkRecord {
  std::uint32_t item = 0;
  std::size_t level = 0;
  Bitmap links;
};

using LinkRecordOrError = std::expected<LinkRecord, IndexError>;

// One element per entry of the view's link table, in the table's order. Appends empty layer maps
// so that every stored layer has one.
std::vector<LinkRecordOrError> iter_frozen_links(const FrozenView& view, GraphBuildState& state);

// Carries every stored link list into the in-memory layers, concurrently on the build pool: lists
// of removed items are dropped, a link to a removed item is replaced by that item's own stored
// neighbours, the result is merged with the links this build added and, when it exceeds the
// layer's limit, cut down with select_neighbours.
template <class D>
std::expected<void, IndexError> repair_links(GraphBuildState& state,
                                             std::vector<LinkRecordOrError> records,
                                             const Bitmap& to_delete, const FrozenView& view,
                                             std::atomic<std::uint64_t>& counter);

template <class D>
std::expected<void, IndexError> repair_item_links(GraphBuildState& state, LinkRecordOrError& element,
                                                  const Bitmap& to_delete, const FrozenView& view,
                                                  std::atomic<std::uint64_t>& counter);

}  // namespace lorpex
