/*
 * Tests how vector command input is refused or decoded: numbers as text, the binary block of
 * VECTOR.ADDBATCH, and argument counts. The first three tests call the parsing functions directly,
 * while the last runs the handlers through the VectorCommands fixture. Refusals are compared as
 * whole error replies, so a change of wording fails here as well as a change of rule.
 */
#include "src/nuvrakv_server/vector_commands/vector_arguments.h"

#include <cmath>
#include <cstring>

#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

TEST(VectorArguments, ItemIdsAndPositiveIntegers) {
  // "-0" is refused although its value is in range, because a minus sign is not accepted at all.
  // 4294967296 is the first value past 32 bits.
  for (const char* id : {"", "+", "-1", "-0", "7.0", " 7", "4294967296", "0x1", "++7"}) {
    EXPECT_EQ(parse_item_id(id), std::nullopt) << id;
  }
  EXPECT_EQ(parse_item_id("0"), 0u);
  EXPECT_EQ(parse_item_id("+7"), 7u);
  EXPECT_EQ(parse_item_id("007"), 7u);
  EXPECT_EQ(parse_item_id("4294967295"), 4294967295u);

  // "+0" parses but is not positive. 18446744073709551616 is 2^64, one more than the type holds,
  // and must be refused rather than wrap to 0.
  for (const char* k : {"0", "+0", "", "+", "-3", "3.5", "18446744073709551616"}) {
    EXPECT_EQ(parse_positive_integer(k), std::nullopt) << k;
  }
  EXPECT_EQ(parse_positive_integer("+3"), 3u);
  EXPECT_EQ(parse_positive_integer("18446744073709551615"), 18446744073709551615u);
}

TEST(VectorArguments, BatchBlockLayoutRefusals) {
  // Builds a block whose count field need not match the bytes that follow, which batch_block with
  // its list of items is not used for here. `extra` is the number of zero bytes added after the
  // 8-byte header.
  auto header = [](std::uint32_t count, std::uint32_t dimensions, std::size_t extra) {
    Bytes block = batch_block(dimensions, {});
    // The count is stored lowest byte first, in the order the decoder reads it: 1 becomes 01 00 00
    // 00.
    block[0] = static_cast<std::uint8_t>(count);
    block[1] = static_cast<std::uint8_t>(count >> 8);
    block[2] = static_cast<std::uint8_t>(count >> 16);
    block[3] = static_cast<std::uint8_t>(count >> 24);
    block.resize(block.size() + extra);
    return block;
  };
  struct Case {
    std::optional<Bytes> block;
    std::string reply;
  };
  // The sizes follow from 8 + count x (4 + 4 x dimensions). One item of 2 floats needs 8 + 12 = 20
  // bytes, so 11 or 13 extra bytes miss by one on either side. With a count of 0 just the 8-byte
  // header is allowed, and one more byte is refused.
  const Case cases[] = {
      {std::nullopt, "ERR VECTOR.ADDBATCH requires binary data as second argument"},
      {Bytes(7, 0), "ERR binary data too short for header"},
      {Bytes{}, "ERR binary data too short for header"},
      // The dimensions come before the size: whatever follows a 0 is refused alike.
      {header(1, 0, 0), "ERR dimensions must be > 0"},
      {header(0, 0, 100), "ERR dimensions must be > 0"},
      {header(1, 2, 11), "ERR binary data size mismatch: expected 20 bytes, got 19"},
      {header(1, 2, 13), "ERR binary data size mismatch: expected 20 bytes, got 21"},
      {header(0, 3, 1), "ERR binary data size mismatch: expected 8 bytes, got 9"},
      // 8 + 2^30 x (4 + 4 x (2^32 - 1)) = 2^64 + 8: no 64-bit wrap to a small size.
      {header(1u << 30, 0xFFFFFFFFu, 0), "ERR binary data size mismatch: expected 18446744073709551624 bytes, got 8"},
      {header(0xFFFFFFFFu, 0xFFFFFFFFu, 8),
       "ERR binary data size mismatch: expected 73786976277658337288 bytes, got 16"},
  };
  for (const Case& c : cases) {
    auto batch = decode_vector_batch(c.block);
    // Stops the test if a block is accepted, since error() may be called only on a failed result.
    ASSERT_FALSE(batch) << c.reply;
    EXPECT_EQ(batch.error(), err(c.reply));
  }
}

TEST(VectorArguments, BatchFloatsAreTakenBitForBit) {
  const float nan_with_payload = std::bit_cast<float>(0x7fc01234u);
  // Both items carry id 9 on purpose: the decoder keeps duplicates, in request order, and does not
  // reject infinity or NaN.
  auto batch = decode_vector_batch(batch_block(2, {{9, {nan_with_payload, -0.0f}}, {9, {1.5f, INFINITY}}}));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->dimensions, 2u);
  ASSERT_EQ(batch->items.size(), 2u);
  EXPECT_EQ(batch->items[0].id, 9u);
  // Compared as bits, because a NaN is unequal even to itself and its payload would go unchecked.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(batch->items[0].vector[0]), 0x7fc01234u);
  // -0.0f == 0.0f holds, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(batch->items[0].vector[1]));
  EXPECT_EQ(batch->items[1].vector, (std::vector<float>{1.5f, INFINITY}));
  // No items is a valid batch as long as the dimensions are not 0.
  EXPECT_TRUE(decode_vector_batch(batch_block(5, {})).value().items.empty());
}

TEST_F(VectorCommands, TooFewArgumentsGetTheUsageLineOfTheLongName) {
  struct Case {
    SyncHandler handler;
    Args args;  // one fewer than the command needs
    std::string usage;
  };
  // VECTOR.ADDBATCH is refused here with no arguments at all; an index name without a block gets
  // the separate "requires binary data" reply.
  const Case cases[] = {
      {handle_vector_add, {"i", "1"}, "VECTOR.ADD' command. Usage: VECTOR.ADD index_name id [v1,v2,...]"},
      {handle_vector_del, {"i"}, "VECTOR.DEL' command. Usage: VECTOR.DEL index_name id"},
      {handle_vector_get, {"i"}, "VECTOR.GET' command. Usage: VECTOR.GET index_name id"},
      {handle_vector_exists, {"i"}, "VECTOR.EXISTS' command. Usage: VECTOR.EXISTS index_name id"},
      {handle_vector_len, {}, "VECTOR.LEN' command. Usage: VECTOR.LEN index_name"},
      {handle_vector_drop, {}, "VECTOR.DROP' command. Usage: VECTOR.DROP index_name"},
      {handle_vector_info, {}, "VECTOR.INFO' command. Usage: VECTOR.INFO index_name"},
      {handle_vector_build, {}, "VECTOR.BUILD' command. Usage: VECTOR.BUILD index_name"},
      {handle_vector_clear, {}, "VECTOR.CLEAR' command. Usage: VECTOR.CLEAR index_name"},
      {handle_vector_create, {"i"},
       "VECTOR.CREATE' command. Usage: VECTOR.CREATE index_name dimensions [METRIC cosine|euclidean|manhattan] "
       "[EF_CONSTRUCTION n] [EF_SEARCH n]"},
      {handle_vector_search, {"i", "[1]"},
       "VECTOR.SEARCH' command. Usage: VECTOR.SEARCH index_name [v1,v2,...] k [EF_SEARCH n]"},
      {handle_vector_addbatch, {}, "VECTOR.ADDBATCH' command. Usage: VECTOR.ADDBATCH index_name <binary_data>"},
      {handle_vector_addmulti, {"i"},
       "VECTOR.ADDMULTI' command. Usage: VECTOR.ADDMULTI index_name [[id,[v1,v2,...]],...]"},
      {handle_vector_searchbyid, {"i", "1"}, "VECTOR.SEARCHBYID' command. Usage: VECTOR.SEARCHBYID index_name id k"},
  };
  for (const Case& c : cases) {
    // The opening quote comes from this prefix and the closing one from `usage`, which therefore
    // starts in the middle of the quoted command name.
    EXPECT_EQ(call(c.handler, c.args), err("ERR wrong number of arguments for '" + c.usage)) << c.usage;
  }
  // Listing needs no arguments, so an empty call succeeds, here with an empty array.
  EXPECT_EQ(call(handle_vector_list, {}), RespValue::array({}));
}

}  // namespace
}  // namespace nuvrakv::server
