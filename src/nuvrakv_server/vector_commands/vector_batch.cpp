/*
 * Decodes the binary block of VECTOR.ADDBATCH into items, or returns the error reply for a bad
 * layout. The checks go from presence to header, dimensions and total size, and item storage is
 * allocated only after the size matches exactly. The copying loop has no bounds checks of its own
 * and relies on that match.
 */
#include "src/nuvrakv_server/vector_commands/vector_batch.h"

#include <bit>

#include <fmt/format.h>

namespace nuvrakv {
namespace {

constexpr std::size_t kHeaderBytes = 8;

// Joins four readable bytes by shifts, so neither host byte order nor alignment matters: 01 02 00
// 00 gives 513.
std::uint32_t read_u32_le(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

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
  // `count` is widened to 128 bits by the multiplication. Two items of 3 floats give 8 + 2 x 16 =
  // 40 bytes.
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
