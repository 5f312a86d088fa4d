#include "src/nuvrakv_server/vector_commands/vector_arguments.h"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "src/nuvrakv_server/server/commands/arguments.h"
#include "src/nuvrakv_server/server/commands/replies.h"

namespace nuvrakv {
namespace {

constexpr std::size_t kHeaderBytes = 8;

std::uint32_t read_u32_le(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<protocol::RespValue> refuse_argument_count(std::span<const std::string> args, const VectorUsage& usage) {
  if (args.size() >= usage.minimum) return std::nullopt;
  return server::wrong_arguments_reply(usage.command, fmt::format("{} {}", usage.command, usage.arguments));
}

std::optional<std::uint64_t> parse_positive_integer(std::string_view text) {
  auto value = server::parse_unsigned_decimal(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_item_id(std::string_view text) {
  auto value = server::parse_unsigned_decimal(text);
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

std::expected<VectorBatch, protocol::RespValue> decode_vector_batch(const std::optional<std::vector<std::uint8_t>>& data) {
  using protocol::error_reply;
  if (!data) return std::unexpected(error_reply("ERR VECTOR.ADDBATCH requires binary data as second argument"));
  const std::vector<std::uint8_t>& bytes = *data;
  if (bytes.size() < kHeaderBytes) return std::unexpected(error_reply("ERR binary data too short for header"));
  const std::uint32_t count = read_u32_le(bytes.data());
  const std::uint32_t dimensions = read_u32_le(bytes.data() + 4);
  if (dimensions == 0) return std::unexpected(error_reply("ERR dimensions must be > 0"));
  // Up to 2^66 bytes with both fields at their maximum: 128-bit arithmetic.
  const unsigned __int128 record_bytes = 4 + 4 * static_cast<unsigned __int128>(dimensions);
  const unsigned __int128 expected = kHeaderBytes + count * record_bytes;
  if (expected != bytes.size()) {
    return std::unexpected(error_reply(
        fmt::format("ERR binary data size mismatch: expected {} bytes, got {}", expected, bytes.size())));
  }
  VectorBatch batch{dimensions, std::vector<lorpex::Item>(count)};
  const std::uint8_t* at = bytes.data() + kHeaderBytes;
  for (lorpex::Item& item : batch.items) {
    item.id = read_u32_le(at);
    at += 4;
    item.vector.resize(dimensions);
    for (float& value : item.vector) {
      value = std::bit_cast<float>(read_u32_le(at));
      at += 4;
    }
  }
  return batch;
}

}  // namespace nuvrakv
