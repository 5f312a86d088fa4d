#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "lorpex/src/bytes.h"
#include "lorpex/src/decode_error.h"

namespace lorpex {

// The kind of a record; the mode byte of its key.
enum class NodeMode : std::uint8_t { Metadata = 0, Updated = 1, Links = 2, Item = 3 };

// The 8-byte key of every record of an index. Multi-byte fields are big-endian so that LMDB's
// byte order is (index, mode, item, layer) order:
//
//   | bytes | field   | width | encoding                                   |
//   |-------|---------|-------|--------------------------------------------|
//   | 0-1   | index   | u16   | big-endian                                 |
//   | 2     | mode    | u8    | NodeMode                                   |
//   | 3-6   | item    | u32   | big-endian (Metadata: 0 metadata, 1 version) |
//   | 7     | layer   | u8    | 0 for every mode but Links                 |
struct NodeKey {
  std::uint16_t index = 0;
  NodeMode mode = NodeMode::Metadata;
  std::uint32_t item = 0;
  std::uint8_t layer = 0;

  static NodeKey metadata(std::uint16_t index) { return {index, NodeMode::Metadata, 0, 0}; }
  static NodeKey version(std::uint16_t index) { return {index, NodeMode::Metadata, 1, 0}; }
  static NodeKey updated(std::uint16_t index, std::uint32_t item) {
    return {index, NodeMode::Updated, item, 0};
  }
  static NodeKey links(std::uint16_t index, std::uint32_t item, std::uint8_t layer) {
    return {index, NodeMode::Links, item, layer};
  }
  static NodeKey item_key(std::uint16_t index, std::uint32_t item) {
    return {index, NodeMode::Item, item, 0};
  }

  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

using EncodedKey = std::array<std::uint8_t, 8>;

EncodedKey encode_node_key(const NodeKey& key);

// Reads the first 8 bytes; later bytes are ignored. A shorter key or a mode above 3 is refused.
std::expected<NodeKey, DecodeError> decode_node_key(Bytes bytes);

// "Could not convert {} as a `NodeMode`."
std::expected<NodeMode, DecodeError> node_mode_from_byte(std::uint8_t byte);

// The 2-byte prefix of every record of one index and the 3-byte prefix of one mode of it.
std::array<std::uint8_t, 2> index_prefix(std::uint16_t index);
std::array<std::uint8_t, 3> mode_prefix(std::uint16_t index, NodeMode mode);

}  // namespace lorpex
