#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorpex/src/lorpex.h"
#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv {

// A vector command's argument-count rule: at least `minimum` arguments after
// the name, else the usage line, which names the VECTOR. form also when the
// short form was sent.
struct VectorUsage {
  std::string_view command;    // "VECTOR.ADD"
  std::string_view arguments;  // "index_name id [v1,v2,...]"
  std::size_t minimum;
};

// The usage-line refusal when `args` are too few; none otherwise.
std::optional<protocol::RespValue> refuse_argument_count(std::span<const std::string> args, const VectorUsage& usage);

// Dimensions, candidate sizes and k: an optional "+" and ASCII digits, from 1
// to 2^64 - 1.
std::optional<std::uint64_t> parse_positive_integer(std::string_view text);

// An item id: an optional "+" and ASCII digits, from 0 to 4294967295.
std::optional<std::uint32_t> parse_item_id(std::string_view text);

protocol::RespValue invalid_item_id_reply();
protocol::RespValue invalid_k_reply();
protocol::RespValue index_not_found_reply(std::string_view name);
// The index `name` of `store`, or the reply that it is missing.
std::expected<VectorIndexHandle, protocol::RespValue> find_index(const VectorStore& store, std::string_view name);
// A refusal of the JSON reader: "ERR " + `what` + ": " + its message.
protocol::RespValue invalid_json_reply(std::string_view what, std::string_view message);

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
