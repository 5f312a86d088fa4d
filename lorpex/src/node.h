#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/bytes.h"
#include "lorpex/src/decode_error.h"
#include "lorpex/src/key.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// The vector of one item. `vector` views little-endian f32 components, possibly unaligned, in
// LMDB's memory map (valid while the reading transaction lives) or in the caller's buffer.
struct ItemNode {
  float header = 0.0f;
  Bytes vector;

  std::size_t dimensions() const { return vector.size() / 4; }
  float component(std::size_t i) const { return load_f32_le(vector.data() + 4 * i); }
};

// The neighbours of one item on one layer.
struct LinksNode {
  Bitmap links;
};

// The value stored under an Item or Links key:
//
//   | bytes | Item node                         | Links node                       |
//   |-------|-----------------------------------|----------------------------------|
//   | 0     | tag 0                             | tag 1                            |
//   | 1-4   | header, f32 LE (cosine: the norm) | portable Roaring bitmap (bitmap.h)|
//   | 5-    | components, f32 LE each           |                                  |
using Node = std::variant<ItemNode, LinksNode>;

ByteBuffer encode_node(const Node& node);
ByteBuffer encode_item_node(float header, Bytes vector);
ByteBuffer encode_links_node(const Bitmap& links);

// Decodes a stored value; an Item node borrows `bytes`.
std::expected<Node, DecodeError> decode_node(Bytes bytes);

// Decodes a value stored under an Item key of an index of `dimensions` components: a Links node
// there, or an Item node of another length, is a decoding failure.
std::expected<ItemNode, DecodeError> decode_item_node(Bytes bytes, std::size_t dimensions);

// The failure of an Item node whose component count is not the index's dimensions.
DecodeError item_dimensions_error(std::size_t components, std::size_t dimensions);

// Decodes a value stored under a Links key: an Item node there is a decoding failure.
std::expected<Bitmap, DecodeError> decode_links_node(Bytes bytes);

// Stores the node under the key (replacing any value) in the write transaction.
std::expected<void, LmdbError> put_node(WriteTxn& txn, Database db, const NodeKey& key,
                                        const Node& node);

// The stored byte form of a query vector: 4 bytes per component, little-endian.
ByteBuffer vector_to_bytes(std::span<const float> vector);

}  // namespace lorpex
