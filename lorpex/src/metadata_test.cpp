/*
 * Pins the byte layout of the metadata and version records and the exact error texts for damaged
 * ones. Expected records are written out byte by byte and compared with the encoder's output, so a
 * matching mistake in encoder and decoder cannot hide in a round trip. The last test runs the same
 * records through a temporary LMDB environment, covering absent, stored and damaged values.
 */
#include "lorpex/src/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorpex/src/key.h"
#include "lorpex/src/testing/temp_env.h"

namespace lorpex {
namespace {

// Takes ints so that number and character literals can share one list; each value keeps its low 8
// bits.
ByteBuffer bytes(std::initializer_list<int> values) {
  ByteBuffer out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

ByteBuffer concat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const ByteBuffer& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 40 bytes are 7 for the name and its zero byte, 4 for the dimensions, 4 for the bitmap
// length, 20 (0x14) for the bitmap, 4 for the single entry point and 1 for the level. The
// dimensions are big-endian and the entry point little-endian, so 3 and 2 have their non-zero byte
// at opposite ends.
TEST(MetadataTest, EncodesTheKnownRecord) {
  Bitmap items;
  items.add(1);
  items.add(2);
  std::vector<std::uint32_t> entry_points{2};
  ByteBuffer encoded = encode_index_metadata({"cosine", 3, items, entry_points, 0});
  ByteBuffer expected = concat({bytes({0x63, 0x6F, 0x73, 0x69, 0x6E, 0x65, 0}), bytes({0, 0, 0, 3}),
                                bytes({0, 0, 0, 0x14}),
                                bytes({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 1, 0, 2, 0}),
                                bytes({2, 0, 0, 0}), bytes({0})});
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(encoded.size(), 40u);

  // The decoded record borrows its name and entry points from this buffer, which therefore has to
  // outlive it.
  auto decoded = decode_index_metadata(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->distance, "cosine");
  EXPECT_EQ(decoded->dimensions, 3u);
  EXPECT_EQ(decoded->items, items);
  EXPECT_EQ(decoded->entry_points(), entry_points);
  EXPECT_EQ(decoded->max_level, 0);
}

// An empty bitmap still takes 8 bytes, and with no entry points the level byte follows it
// directly.
TEST(MetadataTest, EmptyItemsAndLongerNames) {
  Bitmap empty;
  ByteBuffer encoded = encode_index_metadata({"euclidean", 8, empty, {}, 3});
  EXPECT_EQ(encoded, concat({bytes({'e', 'u', 'c', 'l', 'i', 'd', 'e', 'a', 'n', 0}), bytes({0, 0, 0, 8}),
                             bytes({0, 0, 0, 8}), bytes({0x3A, 0x30, 0, 0, 0, 0, 0, 0}), bytes({3})}));
  auto decoded = decode_index_metadata(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->entry_points().empty());
  EXPECT_EQ(decoded->max_level, 3);
}

TEST(MetadataTest, EntryPointRemaindersAreIgnored) {
  // The name here shows that decoding accepts any valid UTF-8 and does not compare it with a list
  // of distances.
  ByteBuffer head = concat({bytes({'l', 'a', 0}), bytes({0, 0, 0, 1}), bytes({0, 0, 0, 8}),
                            bytes({0x3A, 0x30, 0, 0, 0, 0, 0, 0})});
  // The last byte is split off as the level first, which leaves 5 bytes: 5 / 4 gives one entry
  // point, 7, and the 9 is dropped. The next record leaves 9 bytes and so gives two.
  ByteBuffer five_bytes = concat({head, bytes({7, 0, 0, 0, 9}), bytes({1})});
  ByteBuffer nine_bytes = concat({head, bytes({7, 0, 0, 0, 8, 0, 0, 0, 9}), bytes({2})});
  auto five = decode_index_metadata(five_bytes);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->entry_points(), (std::vector<std::uint32_t>{7}));
  auto nine = decode_index_metadata(nine_bytes);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->entry_points(), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(nine->max_level, 2);
}

TEST(MetadataTest, DamagedRecordsAreDecodingErrors) {
  // A valid remainder for any name: dimensions 1, an empty 8-byte bitmap, no entry points and
  // level 0. The cases that append it can therefore fail only because of their name.
  ByteBuffer tail = concat({bytes({0, 0, 0, 1}), bytes({0, 0, 0, 8}), bytes({0x3A, 0x30, 0, 0, 0, 0, 0, 0}),
                            bytes({0})});
  struct Case {
    ByteBuffer value;
    std::string text;
  };
  // The cases follow the decoder's order of checks: missing zero byte, bad name, fewer than 8
  // bytes of fixed fields, a bitmap stated as 9 bytes with 2 present, no byte left for the level,
  // and last a failure inside the bitmap reader.
  const Case cases[] = {
      {bytes({'c', 'o', 's'}), "data provided does not contain a nul"},
      {concat({bytes({0xFF, 0}), tail}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {concat({bytes({'a', 0xE2, 0x82, 0x41, 0}), tail}), "invalid utf-8 sequence of 2 bytes from index 1"},
      {concat({bytes({'a', 'b', 0xF0, 0x9F, 0x98, 0x41, 0}), tail}), "invalid utf-8 sequence of 3 bytes from index 2"},
      {concat({bytes({0xED, 0xA0, 0x80, 0}), tail}), "invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes({'x', 0, 0, 0}), "failed to fill whole buffer"},
      {bytes({'x', 0, 0, 0, 0, 1, 0, 0, 0, 9, 0x3A, 0x30}), "failed to fill whole buffer"},
      {bytes({'x', 0, 0, 0, 0, 1, 0, 0, 0, 8, 0x3A, 0x30, 0, 0, 0, 0, 0, 0}), "failed to fill whole buffer"},
      // The bitmap claims a container whose data lies beyond its stated length.
      {concat({bytes({'x', 0, 0, 0, 0, 1, 0, 0, 0, 16, 0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0}),
               bytes({5, 0, 0})}),
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_index_metadata(c.value);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text, c.text);
  }
  // Called directly to reach the truncated case, where the input ends after two of three bytes;
  // the line below accepts a two-byte and a four-byte sequence in a row.
  EXPECT_EQ(check_utf8(bytes({'a', 0xE2, 0x82}))->text, "incomplete utf-8 byte sequence from index 1");
  EXPECT_FALSE(check_utf8(bytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})).has_value());
}

TEST(MetadataTest, VersionRecords) {
  EXPECT_EQ(encode_index_version(kCurrentVersion), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  // Sixteen bytes are given, and the trailing four must not affect the result.
  EXPECT_EQ(decode_index_version(bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9})),
            (Version{1, 2, 3}));
  EXPECT_EQ(decode_index_version(bytes({0, 0, 0, 1})).error().text, "failed to fill whole buffer");
}

TEST(MetadataTest, StoredRecordsAreReadBackOrReportedAbsentOrDamaged) {
  testing::TempEnvironment env;
  auto txn = env.write();
  // The arrow passes through the expected, so this checks that a missing record is an empty
  // optional and not an error.
  EXPECT_FALSE(get_index_metadata(txn, env.db(), 0)->has_value());
  EXPECT_FALSE(get_index_version(txn, env.db(), 0)->has_value());
  Bitmap items;
  items.add(4);
  std::vector<std::uint32_t> eps{4};
  ASSERT_TRUE(put_index_metadata(txn, env.db(), 0, {"manhattan", 2, items, eps, 1}).has_value());
  ASSERT_TRUE(put_index_version(txn, env.db(), 0, kCurrentVersion).has_value());
  auto m = get_index_metadata(txn, env.db(), 0);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->distance, "manhattan");
  EXPECT_EQ((*m)->entry_points(), eps);
  EXPECT_EQ(**get_index_version(txn, env.db(), 0), kCurrentVersion);

  // Overwrites the record with a name that has no zero byte. This comes after the last use of m,
  // whose name and entry points borrow from the stored value.
  EncodedKey key = encode_node_key(NodeKey::metadata(0));
  ASSERT_TRUE(put(txn, env.db(), key, bytes({'c', 'o', 's'})).has_value());
  EXPECT_EQ(get_index_metadata(txn, env.db(), 0).error().text(),
            "error while decoding: data provided does not contain a nul");
}

}  // namespace
}  // namespace lorpex
