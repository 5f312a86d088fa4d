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
#include "src/nuvrakv_server/vector_commands/vector_batch.h"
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

}  // namespace nuvrakv
