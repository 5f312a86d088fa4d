/*
 * Checks both batch commands through their replies and through the state they leave behind, read
 * back with the length, info, get and search commands. The cases cover repeated ids, empty
 * batches, the order in which errors are found, and batches refused because of a single item.
 * After a refusal the tests ask for the length again, since the error reply alone would not show
 * that nothing was stored.
 */
#include <cmath>

#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

// Each test starts with an empty index "idx" of two dimensions. Its metric is l2, which leaves the
// all-zero refusal to the separate cosine index made below.
class BatchCommands : public VectorCommands {
 protected:
  void SetUp() override { must(handle_vector_create, {"idx", "2", "METRIC", "l2"}); }
  RespValue addbatch(Bytes block, std::string index = "idx") { return call(handle_vector_addbatch, {index}, block); }
};

TEST_F(BatchCommands, AddBatchStoresEveryItemAndCountsRepeats) {
  must(handle_vector_build, {"idx"});
  // Ids 1, 7 and 1 again: the reply counts three items, while the index then holds two.
  EXPECT_EQ(addbatch(batch_block(2, {{1, {1, 2}}, {7, {3, 4}}, {1, {5, 6}}})), integer(3));
  must(handle_vector_len, {"idx"}, integer(2));
  // The write made the earlier build stale, so a search is refused until the next build.
  must(handle_vector_search, {"idx", "[0,0]", "1"}, err("ERR lorpex error: The graph has not been built after an update on index 0"));
  must(handle_vector_build, {"idx"});
  // The last occurrence of an id is the one stored.
  must(handle_vector_get, {"idx", "1"}, protocol::bulk_reply("[5.0,6.0]"));
}

TEST_F(BatchCommands, AnEmptyBlockStillMarksTheIndex) {
  EXPECT_EQ(addbatch(batch_block(2, {})), integer(0));
  auto info = call(handle_vector_info, {"idx"});
  // The info reply alternates names and values, so element 9 is the value that follows
  // "needs_build" at element 8.
  EXPECT_EQ(info.get_if<protocol::Array>()->elements->at(9), integer(1));
  EXPECT_EQ(addbatch(batch_block(3, {})), err("ERR dimension mismatch: index has 2 dimensions, data has 3"));
}

TEST_F(BatchCommands, TheBlockIsCheckedWholeBeforeTheIndexIsLookedUp) {
  // Seven bytes cannot hold the header, and that error wins although the index does not exist
  // either.
  EXPECT_EQ(addbatch(Bytes(7, 0), "missing"), err("ERR binary data too short for header"));
  EXPECT_EQ(addbatch(batch_block(2, {{1, {1, 2}}}), "missing"), err("ERR index 'missing' not found"));
  EXPECT_EQ(call(handle_vector_addbatch, {"idx"}), err("ERR VECTOR.ADDBATCH requires binary data as second argument"));
}

TEST_F(BatchCommands, OneVectorTheIndexRefusesStoresNothing) {
  // No METRIC is given: the replies expected below rely on cosine being the default.
  must(handle_vector_create, {"cos", "2"});
  struct Case {
    std::string index;
    Bytes block;
    std::string reply;
  };
  // The first vector of each block is valid, so a length of 0 afterwards shows that it was not
  // stored without its bad neighbour. In the last block -0.0f counts as zero too.
  const Case cases[] = {
      {"idx", batch_block(2, {{1, {1, 2}}, {2, {NAN, 1}}}), "ERR invalid vector: components must be finite numbers"},
      {"idx", batch_block(2, {{1, {1, 2}}, {2, {1, -INFINITY}}}), "ERR invalid vector: components must be finite numbers"},
      {"cos", batch_block(2, {{1, {1, 2}}, {2, {0, -0.0f}}}), "ERR invalid vector: a cosine vector must not be all zeros"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addbatch(c.block, c.index), err(c.reply)) << c.reply;
    must(handle_vector_len, {c.index}, integer(0));
  }
  // 1e39 is valid JSON but exceeds the largest float, about 3.4e38, so it is refused as not finite
  // and not as bad JSON.
  must(handle_vector_addmulti, {"idx", "[[1,[1,2]],[2,[1e39,1]]]"}, err("ERR invalid vector: components must be finite numbers"));
  must(handle_vector_addmulti, {"cos", "[[1,[1,2]],[2,[0,0]]]"}, err("ERR invalid vector: a cosine vector must not be all zeros"));
  must(handle_vector_len, {"idx"}, integer(0));
  must(handle_vector_len, {"cos"}, integer(0));
}

TEST_F(BatchCommands, AddMultiReadsItsJsonFirstAndChecksEveryLengthBeforeWriting) {
  must(handle_vector_addmulti, {"idx", "[]"}, integer(0));
  must(handle_vector_addmulti, {"idx", "[[1,[1,2]],[2,[1,2,3]]]"}, err("ERR dimension mismatch: expected 2, got 3"));
  must(handle_vector_len, {"idx"}, integer(0));
  // The outer list is never closed, so parsing ends after the tenth character, before the missing
  // index can matter.
  must(handle_vector_addmulti, {"missing", "[[1,[1,2]]"},
       err("ERR invalid items JSON: EOF while parsing a list at line 1 column 10"));
  must(handle_vector_addmulti, {"missing", "[[1,[1,2]]]"}, err("ERR index 'missing' not found"));
  // In turn: an extra element, no vector, an id of 2^32 (one past the 32-bit range) and a negative
  // id.
  for (const char* bad : {"[[1,[1,2],3]]", "[[1]]", "[[4294967296,[1,2]]]", "[[-1,[1,2]]]"}) {
    auto reply = call(handle_vector_addmulti, {"idx", bad});
    ASSERT_TRUE(reply.is<protocol::Error>()) << bad;
    EXPECT_TRUE(reply.get_if<protocol::Error>()->text.starts_with("ERR invalid items JSON: ")) << bad;
  }
  // Arguments after the JSON are ignored. Both items are counted, though the shared id leaves one
  // stored.
  must(handle_vector_addmulti, {"idx", "[[1,[1,2]],[1,[3,4]]]", "ignored"}, integer(2));
  must(handle_vector_len, {"idx"}, integer(1));
}

}  // namespace
}  // namespace nuvrakv::server
