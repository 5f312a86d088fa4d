/*
 * Checks the item commands against one small index: which replies depend on a build, what counts
 * as a change, and in what order bad input is reported. The tests move an index between three
 * states: never built or cleared, built, and changed since the last build. Reads succeed in the
 * built state, and the other two answer with different errors. LEN and INFO work in all of them,
 * so the tests use these to see what a refused or pending change left behind.
 */
#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

const std::string kMissingMetadata =
    "ERR lorpex error: Metadata are missing on index 0, You must build your database before attempting to read it";
const std::string kNeedBuild = "ERR lorpex error: The graph has not been built after an update on index 0";
const std::string kNonFinite = "ERR invalid vector: components must be finite numbers";
const std::string kAllZeros = "ERR invalid vector: a cosine vector must not be all zeros";

// INFO answers a flat list of names and values; "needs_build" is element 8, so its value is
// element 9. A field added ahead of it would shift this position.
RespValue needs_build_of(const RespValue& info) { return info.get_if<protocol::Array>()->elements->at(9); }

// Gives each test an empty index "idx" with 3 dimensions. No metric is named, so it has the
// default, cosine, which the test of all-zero vectors depends on.
class ItemCommands : public VectorCommands {
 protected:
  void SetUp() override { must(handle_vector_create, {"idx", "3"}); }
  RespValue needs_build() { return needs_build_of(call(handle_vector_info, {"idx"})); }
};

TEST_F(ItemCommands, ReadsWorkOnlyOnAGraphBuiltAfterTheLastChange) {
  must(handle_vector_add, {"idx", "1", "[0.5,1,-2]"});
  // The item is stored, but there is no graph yet, so reading it is an error and not a null reply.
  must(handle_vector_get, {"idx", "1"}, err(kMissingMetadata));
  must(handle_vector_exists, {"idx", "1"}, err(kMissingMetadata));
  must(handle_vector_build, {"idx"});
  must(handle_vector_get, {"idx", "1", "ignored"}, protocol::bulk_reply("[0.5,1.0,-2.0]"));
  must(handle_vector_exists, {"idx", "1"}, integer(1));
  // With an up-to-date graph an unknown id is an ordinary answer: 0 from EXISTS and null from GET.
  must(handle_vector_exists, {"idx", "2"}, integer(0));
  must(handle_vector_get, {"idx", "2"}, RespValue::null_bulk());

  // Replacing an item: one item, the new vector after the next build.
  must(handle_vector_add, {"idx", "1", "[1e-7,1e20,3]"});
  // The message differs from the one before the first build: a graph exists now, but it is older
  // than the data.
  must(handle_vector_get, {"idx", "1"}, err(kNeedBuild));
  must(handle_vector_build, {"idx"});
  must(handle_vector_get, {"idx", "1"}, protocol::bulk_reply("[1e-7,1e+20,3.0]"));
  must(handle_vector_len, {"idx"}, integer(1));
}

TEST_F(ItemCommands, DelChangesTheIndexOnlyWhenItDeletedSomething) {
  must(handle_vector_add, {"idx", "1", "[1,2,3]"});
  must(handle_vector_build, {"idx"});
  // Nothing was deleted, so the graph stays current and EXISTS still works afterwards without a
  // build.
  must(handle_vector_del, {"idx", "9"}, integer(0));
  EXPECT_EQ(needs_build(), integer(0));
  must(handle_vector_exists, {"idx", "1"}, integer(1));
  must(handle_vector_del, {"idx", "1"}, integer(1));
  EXPECT_EQ(needs_build(), integer(1));
  // DEL looks at the stored items and not at the graph, so it can answer 0 here while EXISTS on
  // the next line is refused.
  must(handle_vector_del, {"idx", "1"}, integer(0));
  must(handle_vector_exists, {"idx", "1"}, err(kNeedBuild));
}

TEST_F(ItemCommands, ClearEmptiesTheIndexUntilTheNextBuild) {
  must(handle_vector_clear, {"idx"});
  must(handle_vector_add, {"idx", "1", "[1,2,3]"});
  must(handle_vector_build, {"idx"});
  must(handle_vector_add, {"idx", "2", "[1,2,4]"});
  // Item 2 is still waiting for a build, so this clears built and unbuilt items together.
  must(handle_vector_clear, {"idx", "ignored"});
  // No build is asked for because no change is pending, yet the graph is gone too. GET therefore
  // reports missing metadata, as on an index never built, until the next build.
  EXPECT_EQ(needs_build(), integer(0));
  must(handle_vector_len, {"idx"}, integer(0));
  must(handle_vector_get, {"idx", "1"}, err(kMissingMetadata));
  must(handle_vector_build, {"idx"});
  must(handle_vector_get, {"idx", "1"}, RespValue::null_bulk());
}

TEST_F(ItemCommands, IdsAreUnsigned32BitDecimals) {
  // Four spellings make three items: "+7" and "007" are both id 7, and the second add replaces the
  // first.
  for (const char* id : {"+7", "007", "0", "4294967295"}) must(handle_vector_add, {"idx", id, "[1,2,3]"});
  must(handle_vector_len, {"idx"}, integer(3));
  // 4294967296 is one past the largest id. A lone sign, a fraction and an empty word are refused
  // in the same way.
  for (const char* id : {"4294967296", "-1", "", "+", "7.0", "seven"}) {
    for (SyncHandler handler : {handle_vector_del, handle_vector_get, handle_vector_exists}) {
      must(handler, {"idx", id}, err("ERR id must be a non-negative integer"));
    }
    must(handle_vector_add, {"idx", id, "[1,2,3]"}, err("ERR id must be a non-negative integer"));
  }
}

TEST_F(ItemCommands, ArgumentsAreCheckedInOrderBeforeTheIndex) {
  // A bad id with a bad vector reports the id; a bad vector the JSON; both before the lookup.
  must(handle_vector_add, {"missing", "x", "[1,"}, err("ERR id must be a non-negative integer"));
  // The sixth character is the closing bracket, where the parser finds no value after the comma.
  // The vector is reported although the index is missing too.
  must(handle_vector_add, {"missing", "1", "[1,2,]"}, err("ERR invalid vector JSON: trailing comma at line 1 column 6"));
  must(handle_vector_add, {"missing", "1", "[1,2,3]"}, err("ERR index 'missing' not found"));
  for (SyncHandler handler : {handle_vector_del, handle_vector_get, handle_vector_exists}) {
    must(handler, {"missing", "1"}, err("ERR index 'missing' not found"));
  }
  must(handle_vector_clear, {"missing"}, err("ERR index 'missing' not found"));
  // Names are compared byte for byte.
  must(handle_vector_add, {"IDX", "1", "[1,2,3]"}, err("ERR index 'IDX' not found"));
}

TEST_F(ItemCommands, VectorsTheIndexCannotTakeAreRefusedAfterTheLength) {
  must(handle_vector_create, {"l2", "3", "METRIC", "l2"});
  struct Case {
    std::string index, vector, reply;
  };
  // 1e39 is beyond the range of a float, so it is valid JSON but not a finite component. The row
  // with two such values reports the length, which shows that the length is checked first.
  // Negative zero counts as zero for the cosine check.
  const Case cases[] = {
      {"idx", "[1,2,3,4]", "ERR dimension mismatch: expected 3, got 4"},
      {"idx", "[]", "ERR dimension mismatch: expected 3, got 0"},
      {"idx", "[1e39,1e39]", "ERR dimension mismatch: expected 3, got 2"},
      {"idx", "[1e39,0,1]", kNonFinite},
      {"l2", "[1,-1e39,1]", kNonFinite},
      {"idx", "[0,0,-0]", kAllZeros},
  };
  for (const Case& c : cases) must(handle_vector_add, {c.index, "1", c.vector}, err(c.reply));
  // A refused vector must leave no item and no pending build behind.
  must(handle_vector_len, {"idx"}, integer(0));
  EXPECT_EQ(needs_build(), integer(0));
  // Zeros are a vector like any other under the other distances.
  must(handle_vector_add, {"l2", "1", "[0,0,0]"});
}

}  // namespace
}  // namespace nuvrakv::server
