/*
 * Packs node keys into their stored bytes and reads them back, checking length and mode on the way
 * in. Shifts write the high byte first whatever the host's byte order. The two prefix functions
 * repeat the first bytes of a packed key, so a change to its layout has to be made in them as
 * well.
 */
#include "lorpex/src/key.h"

#include <string>

#include "common/try.h"

namespace lorpex {

EncodedKey encode_node_key(const NodeKey& key) {
  // Index 258, mode Links, item 5, layer 1 becomes 01 02 02 00 00 00 05 01.
  return {static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index),
          static_cast<std::uint8_t>(key.mode),       static_cast<std::uint8_t>(key.item >> 24),
          static_cast<std::uint8_t>(key.item >> 16), static_cast<std::uint8_t>(key.item >> 8),
          static_cast<std::uint8_t>(key.item),       key.layer};
}

std::expected<NodeMode, DecodeError> node_mode_from_byte(std::uint8_t byte) {
  // One comparison is enough because the modes run from 0 to 3 without gaps; a mode added after
  // Item must move this bound.
  if (byte > static_cast<std::uint8_t>(NodeMode::Item)) {
    return std::unexpected(DecodeError{"Could not convert " + std::to_string(byte) + " as a `NodeMode`."});
  }
  return static_cast<NodeMode>(byte);
}

std::expected<NodeKey, DecodeError> decode_node_key(Bytes bytes) {
  if (bytes.size() < 8) {
    return std::unexpected(
        DecodeError{"Invalid key decoding: " + std::to_string(bytes.size()) + " bytes instead of 8"});
  }
  ASSIGN_OR_RETURN(NodeMode mode, node_mode_from_byte(bytes[2]));
  return NodeKey{load_u16_be(bytes.data()), mode, load_u32_be(bytes.data() + 3), bytes[7]};
}

std::array<std::uint8_t, 2> index_prefix(std::uint16_t index) {
  return {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

std::array<std::uint8_t, 3> mode_prefix(std::uint16_t index, NodeMode mode) {
  return {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(mode)};
}

}  // namespace lorpex
