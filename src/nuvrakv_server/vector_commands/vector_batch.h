#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "lorpex/src/lorpex.h"
#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv {

// The block of VECTOR.ADDBATCH, all fields little-endian, nothing between
// or after them:
//
//   offset  width                        field
//   0       4                            count: items in the block (0 allowed)
//   4       4                            dimensions: floats per item, not 0
//   8       count x (4 + 4 x dimensions) the items, in request order:
//                                          id (4), then dimensions floats (4 each)
//
// Floats are taken bit for bit.
struct VectorBatch {
  std::uint32_t dimensions = 0;
  std::vector<lorpex::Item> items;
};

// The batch in `data` (absent when the request has no such bulk), or the
// refusal of its layout.
std::expected<VectorBatch, protocol::RespValue> decode_vector_batch(const std::optional<std::vector<std::uint8_t>>& data);

}  // namespace nuvrakv
