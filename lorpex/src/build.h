#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "lorpex/src/build_stats.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// The weight of each level of a newly drawn item: 0.9375 * 16^-i for levels 0 to 7.
std::vector<float> level_weights();

// Draws one level (0 to weights.size() - 1) with probability weight / total, using one 32-bit
// output of `random`.
std::size_t draw_level(std::span<const float> weights, const std::function<std::uint32_t()>& random);

// The mean number of ids per stored Links record of the index; NaN when there is none.
std::expected<void, IndexError> compute_mean_degree(BuildStats& stats, const Transaction& txn,
                                                    Database db, std::uint16_t index);

}  // namespace lorpex
