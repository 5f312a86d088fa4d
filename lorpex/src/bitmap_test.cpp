/*
 * Tests the portable bitmap form with written bitmaps and with byte strings put together by hand.
 * PortableBytes chains little-endian fields, so a test can lay out forms that append_portable does
 * not write, such as run containers or odd offsets. Accepted bytes pass through both readers in
 * ids_of, and the table of malformed input runs both as well, which holds them to the same ids and
 * the same messages.
 */
#include "lorpex/src/bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorpex {
namespace {

// Builds portable bytes by hand, the way another writer (with run containers) may have.
class PortableBytes {
 public:
  PortableBytes& u16(std::uint16_t v) {
    append_u16_le(out_, v);
    return *this;
  }
  PortableBytes& u32(std::uint32_t v) {
    append_u32_le(out_, v);
    return *this;
  }
  PortableBytes& byte(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  // Pads with zero words to the full 1024, so {0xFF} gives a complete container of eight ids.
  PortableBytes& words(const std::vector<std::uint64_t>& set_words) {
    for (std::size_t i = 0; i < 1024; ++i) append_u64_le(out_, i < set_words.size() ? set_words[i] : 0);
    return *this;
  }
  const ByteBuffer& bytes() const { return out_; }

 private:
  ByteBuffer out_;
};

// Reads through both readers, which must agree.
std::vector<std::uint32_t> ids_of(Bytes bytes) {
  auto bitmap = read_portable(bytes);
  EXPECT_TRUE(bitmap.has_value()) << (bitmap ? "" : bitmap.error().text);
  std::vector<std::uint32_t> listed;
  EXPECT_TRUE(read_portable_ids(bytes, listed, 1u << 20).has_value());
  // EXPECT_TRUE does not stop the function, so the bitmap is tested again before it is
  // dereferenced.
  if (bitmap) {
    EXPECT_EQ(listed, bitmap_ids(*bitmap));
  }
  return listed;
}

// The 5000 multiples of 3 end at 14997, so they share key 0 and exceed the array limit. 70000
// falls under key 1 and 0xFFFFFFFF under key 65535, the last there is.
TEST(BitmapTest, RoundTripsArrayAndBitmapContainersAcrossKeys) {
  Bitmap bitmap;
  for (std::uint32_t i = 0; i < 5000; ++i) bitmap.add(i * 3);  // one dense container
  bitmap.add(70000);
  bitmap.add(0xFFFFFFFF);
  ByteBuffer out;
  append_portable(out, bitmap);
  EXPECT_EQ(out.size(), portable_size(bitmap));
  // 8 + 3 containers x 8, a bitmap container of 8192 bytes and two single-id arrays.
  EXPECT_EQ(out.size(), 8u + 24u + 8192u + 2u + 2u);
  // The offset table follows three 4-byte descriptions, at byte 20. Its first entry must be 32,
  // where the data begins.
  EXPECT_EQ(load_u32_le(out.data() + 8 + 12), 8u + 24u);
  auto back = read_portable(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bitmap);
  EXPECT_EQ(ids_of(out), bitmap_ids(bitmap));
}

TEST(BitmapTest, IdListsAreBounded) {
  // One run container covering a whole 16-bit key space.
  PortableBytes in;
  in.u32(12347).byte(1).u16(0).u16(0xFFFF).u16(1).u16(0).u16(0xFFFF);
  std::vector<std::uint32_t> ids;
  EXPECT_EQ(read_portable_ids(in.bytes(), ids, 1000).error().text, "bitmap holds more than 1000 ids");
  // The limit is inclusive: exactly 65536 ids pass.
  EXPECT_TRUE(read_portable_ids(in.bytes(), ids, 65536).has_value());
  EXPECT_EQ(ids.size(), 65536u);
}

TEST(BitmapTest, ReadsRunContainersOfTheSecondCookie) {
  // Cookie 12347 with 2 containers (no offsets below 4): container 0 a run, container 1 an array.
  PortableBytes in;
  in.u32(12347 | (1u << 16)).byte(0b01).u16(0).u16(2).u16(1).u16(0);
  in.u16(2).u16(10).u16(2).u16(100).u16(0);  // runs [10, 12] and [100, 100]
  in.u16(7);                                 // array container of key 1
  EXPECT_EQ(ids_of(in.bytes()), (std::vector<std::uint32_t>{10, 11, 12, 100, 65536 + 7}));
}

// The offsets 0 and 0xFFFFFFF0 do not lead to the data, so a reader that followed them would fail
// here.
TEST(BitmapTest, ReadsContainersInSequenceWhateverTheOffsetsSay) {
  PortableBytes in;
  in.u32(12346).u32(2).u16(0).u16(1).u16(1).u16(0).u32(0).u32(0xFFFFFFF0);
  in.u16(3).u16(9).u16(4);
  EXPECT_EQ(ids_of(in.bytes()), (std::vector<std::uint32_t>{3, 9, 65536 + 4}));
}

// The single value sits at bytes 16 and 17; reading stops there, before the two extra bytes.
TEST(BitmapTest, IgnoresTrailingBytes) {
  PortableBytes in;
  in.u32(12346).u32(1).u16(0).u16(0).u32(16).u16(42).byte(0xEE).byte(0xEE);
  EXPECT_EQ(ids_of(in.bytes()), (std::vector<std::uint32_t>{42}));
}

TEST(BitmapTest, RefusesMalformedSerialisations) {
  struct Case {
    std::string name;
    PortableBytes in;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown cookie", PortableBytes().u32(12345).u32(0), "unknown cookie value"});
  cases.push_back({"truncated count", PortableBytes().u32(12346).u16(0), "failed to fill whole buffer"});
  // No tables follow the count, so this also pins the order of checks: taking the tables first
  // would report a short buffer.
  cases.push_back({"too many containers", PortableBytes().u32(12346).u32(65537),
                   "size is greater than supported"});
  // The description promises four values (3 + 1) and only one follows.
  cases.push_back({"data beyond the end", PortableBytes().u32(12346).u32(1).u16(0).u16(3).u32(16).u16(1),
                   "failed to fill whole buffer"});
  cases.push_back({"unsorted array", PortableBytes().u32(12346).u32(1).u16(0).u16(1).u32(16).u16(5).u16(3),
                   "invalid array container"});
  cases.push_back({"repeated array value",
                   PortableBytes().u32(12346).u32(1).u16(0).u16(1).u32(16).u16(5).u16(5),
                   "invalid array container"});
  // The first container is read before the second key is compared, so its data has to be valid.
  cases.push_back({"descending keys",
                   PortableBytes().u32(12346).u32(2).u16(1).u16(0).u16(0).u16(0).u32(24).u32(26).u16(1).u16(1),
                   "invalid container keys"});
  // A stored 4096 means 4097 ids, the smallest cardinality read as a bitmap, while the words hold
  // only eight.
  cases.push_back({"bitmap population",
                   PortableBytes().u32(12346).u32(1).u16(0).u16(4096).u32(16).words({0xFF}),
                   "invalid bitmap container"});
  // 0xFFF0 + 0x20 is 0x10010, beyond 0xFFFF.
  cases.push_back({"run past 16 bits",
                   PortableBytes().u32(12347).byte(1).u16(0).u16(0).u16(1).u16(0xFFF0).u16(0x20),
                   "invalid run container"});
  // The first run covers 10 to 15, and the second starts at 12.
  cases.push_back({"overlapping runs",
                   PortableBytes().u32(12347).byte(1).u16(0).u16(0).u16(2).u16(10).u16(5).u16(12).u16(1),
                   "invalid run container"});
  // An empty container would be kept by CRoaring: the bitmap then differs from every bitmap of
  // the same ids.
  cases.push_back({"run container without runs", PortableBytes().u32(12347).byte(1).u16(0).u16(0).u16(0),
                   "invalid run container"});
  for (const Case& c : cases) {
    auto read = read_portable(c.in.bytes());
    // Stops the test on unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().text, c.text) << c.name;
    std::vector<std::uint32_t> ids;
    auto listed = read_portable_ids(c.in.bytes(), ids, 1u << 20);
    ASSERT_FALSE(listed.has_value()) << c.name;
    EXPECT_EQ(listed.error().text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace lorpex
