#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "lorpex/src/build_state.h"
#include "lorpex/src/build_stats.h"
#include "lorpex/src/index_error.h"

namespace lorpex {

// One item to insert and its top layer.
struct InsertRecord {
  std::uint32_t item = 0;
  std::size_t level = 0;

  friend bool operator==(const InsertRecord&, const InsertRecord&) = default;
};

// Inserts every record's item into the in-memory layers, concurrently on the build pool. The
// cancellation callback is asked at every item whose `counter` value is a multiple of 10,000.
// REQUIRES: entry_points is not empty when max_level lies above a record's level.
template <class D>
std::expected<void, IndexError> insert_items(GraphBuildState& state,
                                             std::span<const InsertRecord> records,
                                             const FrozenView& view, BuildStats& stats,
                                             std::atomic<std::uint64_t>& counter);

// The insertion of one item: greedy descent through the layers above its level, then on each of
// its layers a walk with ef_construction, neighbour selection and links in both directions.
template <class D>
std::expected<void, IndexError> insert_item(GraphBuildState& state, const InsertRecord& record,
                                            const FrozenView& view, BuildStats& stats,
                                            std::atomic<std::uint64_t>& counter);

// True when the callback must be asked at this count (0, 10,000, 20,000, ...).
inline bool cancellation_due(std::uint64_t count) { return count % 10000 == 0; }

}  // namespace lorpex
