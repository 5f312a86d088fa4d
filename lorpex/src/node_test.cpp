/*
 * Compares encoded keys and node values with literal bytes, so that a change to the stored format
 * fails a test, and checks the texts of decoding errors. These cases work on buffers in memory,
 * except the put test, which writes to a temporary LMDB environment and reads the value back.
 */
#include "lorpex/src/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/key.h"
#include "lorpex/src/testing/temp_env.h"

namespace lorpex {
namespace {

using ::lorpex::testing::TempEnvironment;

// Lets the cases list plain ints. Values must lie in 0 to 255, since the cast keeps just the low
// eight bits.
ByteBuffer bytes(std::initializer_list<int> values) {
  ByteBuffer out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The expected keys show two bytes of index, one of mode, four of item and one of layer. Item 258
// is 1 * 256 + 2 and becomes 0, 0, 1, 2; with the high byte first, comparing keys byte by byte
// orders them by number.
TEST(NodeKeyTest, EncodesBigEndianFieldsInKeyOrder) {
  struct Case {
    NodeKey key;
    ByteBuffer encoded;
  };
  const Case cases[] = {
      {NodeKey::item_key(0, 5), bytes({0, 0, 3, 0, 0, 0, 5, 0})},
      {NodeKey::links(0, 258, 2), bytes({0, 0, 2, 0, 0, 1, 2, 2})},
      {NodeKey::version(0), bytes({0, 0, 0, 0, 0, 0, 1, 0})},
      {NodeKey::updated(0x0102, 0xA0B0C0D0), bytes({1, 2, 1, 0xA0, 0xB0, 0xC0, 0xD0, 0})},
  };
  for (const Case& c : cases) {
    EncodedKey encoded = encode_node_key(c.key);
    EXPECT_EQ(ByteBuffer(encoded.begin(), encoded.end()), c.encoded);
    EXPECT_EQ(decode_node_key(c.encoded), c.key);
  }
}

TEST(NodeKeyTest, DecodingReadsEightBytesAndRefusesUnknownModesAndShortKeys) {
  // The ninth byte, 0xFF, is ignored, whereas the seven-byte key below is refused.
  EXPECT_EQ(decode_node_key(bytes({0, 0, 3, 0, 0, 0, 9, 0, 0xFF})), NodeKey::item_key(0, 9));
  EXPECT_EQ(decode_node_key(bytes({0, 0, 4, 0, 0, 0, 1, 0})).error().text,
            "Could not convert 4 as a `NodeMode`.");
  EXPECT_FALSE(decode_node_key(bytes({0, 0, 3, 0, 0, 0, 1})).has_value());
}

TEST(NodeTest, ItemNodesCarryTheDistanceHeader) {
  std::vector<float> v{1, 2, 2};
  Bytes vector = float_bytes(v);
  // The cosine header is the norm, sqrt(1 + 4 + 4) = 3, or 0x40400000 with its low byte first. The
  // components 1, 2 and 2 follow in the same order.
  ByteBuffer expected = bytes({0, 0, 0, 0x40, 0x40, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0x40});
  EXPECT_EQ(encode_item_node(Cosine::header(vector), vector), expected);
  // Clearing the two nonzero header bytes turns 3.0 into 0.0, the header that the other two
  // distances give.
  expected[3] = expected[4] = 0;
  EXPECT_EQ(encode_item_node(Euclidean::header(vector), vector), expected);
  EXPECT_EQ(encode_item_node(Manhattan::header(vector), vector), expected);

  ByteBuffer stored = encode_item_node(3.0f, vector);
  auto decoded = decode_node(stored);
  ASSERT_TRUE(decoded.has_value());
  const auto& item = std::get<ItemNode>(*decoded);
  EXPECT_EQ(item.header, 3.0f);
  EXPECT_EQ(item.dimensions(), 3u);
  EXPECT_EQ(item.component(2), 2.0f);
}

TEST(NodeTest, LinksNodesUseThePortableFormWithoutRuns) {
  EXPECT_EQ(encode_links_node(Bitmap()), bytes({1, 0x3A, 0x30, 0, 0, 0, 0, 0, 0}));
  Bitmap one_two;
  one_two.add(1);
  one_two.add(2);
  // After the tag and the cookie come one container, its key 0, its cardinality less one (2 - 1 =
  // 1), the offset 16 and the values 1 and 2. The offset counts from the start of the bitmap, not
  // from the tag.
  ByteBuffer expected = bytes({1, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 2, 0});
  EXPECT_EQ(encode_links_node(one_two), expected);
  auto decoded = decode_links_node(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, one_two);
}

TEST(NodeTest, DamagedValuesAreDecodingErrors) {
  struct Case {
    ByteBuffer value;
    std::string text;
  };
  // The seven-byte item has 7 - 5 = 2 bytes left over, and the three-byte one has 2 bytes after
  // its tag. The last bitmap ends in the middle of its container count.
  const Case cases[] = {
      {{}, "Invalid node decoding: empty array of bytes"},
      {bytes({2}), "Invalid node decoding: unknown tag 2"},
      {bytes({0, 0, 0, 0, 0, 1, 2}),
       "Slice of bytes contains 2 too many bytes to be decoded with the f32 codec."},
      {bytes({0, 0, 0}), "Invalid node decoding: item header needs 4 bytes but 2 are stored"},
      {bytes({1, 0x3C, 0x30, 0, 0}), "unknown cookie value"},
      {bytes({1, 0x3A, 0x30, 0, 0, 1, 0}), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_node(c.value);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text, c.text);
  }
  // Tag and header alone form a valid item of zero components; comparing the length with the index
  // is left to decode_item_node.
  auto header_only = decode_node(bytes({0, 0, 0, 0, 0}));
  ASSERT_TRUE(header_only.has_value());
  EXPECT_EQ(std::get<ItemNode>(*header_only).dimensions(), 0u);
}

TEST(NodeTest, TypedDecodersRefuseTheOtherKindAndWrongDimensions) {
  std::vector<float> v{1, 2, 3};
  ByteBuffer item = encode_item_node(0.0f, float_bytes(v));
  EXPECT_TRUE(decode_item_node(item, 3).has_value());
  EXPECT_EQ(decode_item_node(item, 4).error().text,
            "Invalid node decoding: item of 3 components in an index of 4 dimensions");
  EXPECT_EQ(decode_item_node(encode_links_node(Bitmap()), 3).error().text,
            "Invalid node decoding: links stored under an item key");
  EXPECT_EQ(decode_links_node(item).error().text, "Invalid node decoding: item stored under a links key");
}

TEST(NodeTest, PutNodeReplacesAndDecodingFailuresGetThePrefix) {
  TempEnvironment env;
  auto txn = env.write();
  // ItemNode only views these floats, so both vectors must outlive the puts.
  std::vector<float> first{1, 2}, second{3, 4};
  NodeKey key = NodeKey::item_key(0, 7);
  ASSERT_TRUE(put_node(txn, env.db(), key, ItemNode{0.0f, float_bytes(first)}).has_value());
  ASSERT_TRUE(put_node(txn, env.db(), key, ItemNode{0.0f, float_bytes(second)}).has_value());
  EncodedKey k = encode_node_key(key);
  auto stored = get(txn, env.db(), k);
  // The outer check says that the read succeeded, the inner one that the key exists.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // A first component of 3 rather than 1 shows that the second put replaced the first.
  EXPECT_EQ(std::get<ItemNode>(*decode_node(**stored)).component(0), 3.0f);
  EXPECT_EQ(LmdbError::decoding(decode_node(bytes({2})).error()).text(),
            "error while decoding: Invalid node decoding: unknown tag 2");
}

TEST(NodeTest, VectorToBytesIsLittleEndian) {
  std::vector<float> v{1.0f, -2.0f};
  // 1.0 is 0x3F800000 and -2.0 is 0xC0000000, each written low byte first.
  EXPECT_EQ(vector_to_bytes(v), bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));
}

}  // namespace
}  // namespace lorpex
