/*
 * Checks and parses the simple arguments of the vector commands and words the replies for bad
 * ones. The two parsers return no value on bad text, leaving the caller to pick a reply, while
 * refuse_argument_count and find_index hand back a finished refusal.
 */
#include "src/nuvrakv_server/vector_commands/vector_arguments.h"

#include <limits>

#include <fmt/format.h>

#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv {

std::optional<protocol::RespValue> refuse_argument_count(std::span<const std::string> args, const VectorUsage& usage) {
  if (args.size() >= usage.minimum) return std::nullopt;
  return server::wrong_arguments_reply(usage.command, fmt::format("{} {}", usage.command, usage.arguments));
}

std::optional<std::uint64_t> parse_positive_integer(std::string_view text) {
  auto value = server::parse_unsigned_decimal(text);
  // Zero and unreadable text give the same empty result, so a caller cannot tell "+0" from "3.5".
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_item_id(std::string_view text) {
  auto value = server::parse_unsigned_decimal(text);
  // The check runs on the 64-bit value before it is narrowed; without it 4294967296 would be cast
  // to id 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

protocol::RespValue invalid_item_id_reply() { return protocol::error_reply("ERR id must be a non-negative integer"); }

protocol::RespValue invalid_k_reply() { return protocol::error_reply("ERR k must be a positive integer"); }

protocol::RespValue index_not_found_reply(std::string_view name) {
  return protocol::error_reply(fmt::format("ERR index '{}' not found", name));
}

std::expected<VectorIndexHandle, protocol::RespValue> find_index(const VectorStore& store, std::string_view name) {
  auto index = store.find_vector_index(name);
  if (!index) return std::unexpected(index_not_found_reply(name));
  return index;
}

protocol::RespValue invalid_json_reply(std::string_view what, std::string_view message) {
  return protocol::error_reply(fmt::format("ERR {}: {}", what, message));
}

}  // namespace nuvrakv
