/*
 * Turns graph nodes into the tagged byte values kept in LMDB and back. The first byte of a value
 * names its kind; decode_node dispatches on it, and the two typed decoders build on decode_node to
 * refuse a value whose kind does not fit its key. Writing takes the reverse path, with put_node
 * encoding key and value before one put.
 */
#include "lorpex/src/node.h"

#include <string>

#include "common/try.h"

namespace lorpex {
namespace {

constexpr std::uint8_t kItemTag = 0;
constexpr std::uint8_t kLinksTag = 1;
// One tag byte plus four header bytes. A stored item of 17 bytes therefore has 17 - 5 = 12 bytes
// of components, which is 3 of them.
constexpr std::size_t kItemHeaderEnd = 5;

DecodeError node_error(const std::string& what) { return {"Invalid node decoding: " + what}; }

// Requires at least the tag byte, which decode_node has already read; with no bytes, the size() -
// 1 in the message would wrap around.
std::expected<Node, DecodeError> decode_item(Bytes bytes) {
  if (bytes.size() < kItemHeaderEnd) {
    return std::unexpected(node_error("item header needs 4 bytes but " +
                                      std::to_string(bytes.size() - 1) + " are stored"));
  }
  std::size_t rem = (bytes.size() - kItemHeaderEnd) % 4;
  if (rem != 0) {
    return std::unexpected(DecodeError{"Slice of bytes contains " + std::to_string(rem) +
                                       " too many bytes to be decoded with the f32 codec."});
  }
  return ItemNode{load_f32_le(bytes.data() + 1), bytes.subspan(kItemHeaderEnd)};
}

}  // namespace

ByteBuffer encode_item_node(float header, Bytes vector) {
  ByteBuffer out;
  out.reserve(kItemHeaderEnd + vector.size());
  out.push_back(kItemTag);
  append_f32_le(out, header);
  out.insert(out.end(), vector.begin(), vector.end());
  return out;
}

ByteBuffer encode_links_node(const Bitmap& links) {
  ByteBuffer out;
  out.push_back(kLinksTag);
  append_portable(out, links);
  return out;
}

ByteBuffer encode_node(const Node& node) {
  if (const auto* item = std::get_if<ItemNode>(&node)) return encode_item_node(item->header, item->vector);
  return encode_links_node(std::get<LinksNode>(node).links);
}

std::expected<Node, DecodeError> decode_node(Bytes bytes) {
  if (bytes.empty()) return std::unexpected(node_error("empty array of bytes"));
  switch (bytes[0]) {
    case kItemTag:
      return decode_item(bytes);
    case kLinksTag: {
      // The tag is cut off first, because the bitmap's own bytes start after it.
      ASSIGN_OR_RETURN(Bitmap links, read_portable(bytes.subspan(1)));
      return LinksNode{std::move(links)};
    }
    default:
      return std::unexpected(node_error("unknown tag " + std::to_string(bytes[0])));
  }
}

std::expected<ItemNode, DecodeError> decode_item_node(Bytes bytes, std::size_t dimensions) {
  ASSIGN_OR_RETURN(Node node, decode_node(bytes));
  auto* item = std::get_if<ItemNode>(&node);
  if (item == nullptr) return std::unexpected(node_error("links stored under an item key"));
  // decode_node accepts any whole number of components, so the length is compared here, before
  // callers use component(), which checks no bounds.
  if (item->dimensions() != dimensions) {
    return std::unexpected(item_dimensions_error(item->dimensions(), dimensions));
  }
  return *item;
}

DecodeError item_dimensions_error(std::size_t components, std::size_t dimensions) {
  return node_error("item of " + std::to_string(components) + " components in an index of " +
                    std::to_string(dimensions) + " dimensions");
}

std::expected<Bitmap, DecodeError> decode_links_node(Bytes bytes) {
  ASSIGN_OR_RETURN(Node node, decode_node(bytes));
  auto* links = std::get_if<LinksNode>(&node);
  if (links == nullptr) return std::unexpected(node_error("item stored under a links key"));
  // The pointer leads into the local `node`, so the bitmap is moved out before that node is
  // destroyed.
  return std::move(links->links);
}

std::expected<void, LmdbError> put_node(WriteTxn& txn, Database db, const NodeKey& key,
                                        const Node& node) {
  EncodedKey k = encode_node_key(key);
  ByteBuffer value = encode_node(node);
  return put(txn, db, k, value);
}

ByteBuffer vector_to_bytes(std::span<const float> vector) {
  Bytes bytes = float_bytes(vector);
  return ByteBuffer(bytes.begin(), bytes.end());
}

}  // namespace lorpex
