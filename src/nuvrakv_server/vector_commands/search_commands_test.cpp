/*
 * Checks both searches on points whose distances can be worked out by hand: the order of the hits,
 * the text of their distances and the refusals. Most tests use five points on a line, built once
 * in the setup; the others create an index of their own to reach an empty or never built state.
 * Distances are compared as text, so their formatting is tested along with their values.
 */
#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

// Builds the expected reply from ids and distance texts. The order of the pairs matters, since the
// arrays are compared element by element.
RespValue hits(std::vector<std::pair<std::int64_t, std::string>> pairs) {
  std::vector<RespValue> out;
  for (auto& [id, distance] : pairs) out.push_back(RespValue::array({integer(id), protocol::bulk_reply(distance)}));
  return RespValue::array(std::move(out));
}

// Items 0..4 on a line, squared Euclidean distances.
class SearchCommands : public VectorCommands {
 protected:
  // The build at the end is needed: a search on an index with unbuilt items is refused.
  void SetUp() override {
    must(handle_vector_create, {"line", "2", "METRIC", "l2"});
    must(handle_vector_addmulti, {"line", "[[0,[0,0]],[1,[1,0]],[2,[2,0]],[3,[3,0]],[4,[4,0]]]"}, integer(5));
    must(handle_vector_build, {"line"});
  }
};

TEST_F(SearchCommands, SearchAnswersTheNearestFirstWithTheirDistances) {
  // From 2.5 the points 2 and 3 are both 0.5 away, which squares to 0.25, and point 1 is 1.5 away,
  // which gives 2.25. Of the two equal distances the smaller id is listed first.
  const RespValue nearest = hits({{2, "0.25"}, {3, "0.25"}, {1, "2.25"}});
  must(handle_vector_search, {"line", "[2.5,0]", "+3"}, nearest);
  // Words after k do not change the search.
  for (Args tail : {Args{"EF_SEARCH", "500"}, Args{"ef_search", "x"}, Args{"EF_SEARCH"}, Args{"anything"}}) {
    Args args{"line", "[2.5,0]", "3"};
    args.insert(args.end(), tail.begin(), tail.end());
    must(handle_vector_search, args, nearest);
  }
  // A k far above the number of items answers all five and is no error.
  must(handle_vector_search, {"line", "[0,0]", "18446744073709551615"},
       hits({{0, "0"}, {1, "1"}, {2, "4"}, {3, "9"}, {4, "16"}}));
}

TEST_F(SearchCommands, SearchByIdNeverListsTheItemItself) {
  must(handle_vector_searchbyid, {"line", "2", "2"}, hits({{1, "1"}, {3, "1"}}));
  // Even with the largest k the reply has four hits and not five, because item 0 itself is left
  // out.
  must(handle_vector_searchbyid, {"line", "0", "18446744073709551615", "ignored"},
       hits({{1, "1"}, {2, "4"}, {3, "9"}, {4, "16"}}));
  must(handle_vector_searchbyid, {"line", "9", "2"}, err("ERR item 9 not found"));
}

TEST_F(SearchCommands, ArgumentsAreReadBeforeTheIndexIsLookedUp) {
  struct Case {
    SyncHandler handler;
    Args args;
    std::string reply;
  };
  // The rows with "missing" show that the index is looked up last. Id 4294967295 is the largest
  // valid one, so with k = 0 the complaint moves on to k, and with a good k to the index.
  const Case cases[] = {
      {handle_vector_search, {"missing", "[1,", "3"}, "ERR invalid vector JSON: EOF while parsing a value at line 1 column 3"},
      {handle_vector_search, {"missing", "[1,0]", "0"}, "ERR k must be a positive integer"},
      {handle_vector_search, {"missing", "[1,0]", "3"}, "ERR index 'missing' not found"},
      {handle_vector_search, {"line", "[1,0]", "-3"}, "ERR k must be a positive integer"},
      {handle_vector_search, {"line", "[1,0]", "3.5"}, "ERR k must be a positive integer"},
      {handle_vector_search, {"line", "[1,0]", ""}, "ERR k must be a positive integer"},
      {handle_vector_searchbyid, {"missing", "4294967296", "3"}, "ERR id must be a non-negative integer"},
      {handle_vector_searchbyid, {"missing", "-1", "3"}, "ERR id must be a non-negative integer"},
      {handle_vector_searchbyid, {"missing", "4294967295", "0"}, "ERR k must be a positive integer"},
      {handle_vector_searchbyid, {"missing", "4294967295", "3"}, "ERR index 'missing' not found"},
  };
  for (const Case& c : cases) must(c.handler, c.args, err(c.reply));
}

TEST_F(SearchCommands, TheQueryIsCheckedLikeAnItem) {
  must(handle_vector_create, {"cos", "3"});
  struct Case {
    std::string index, query, reply;
  };
  // An index refuses a bad query before it looks for a graph: "cos" was never built, yet the wrong
  // length and the zero vector are reported first. NaN is not JSON and already fails in the
  // parser, while 1e39 parses but does not fit a finite float.
  const Case cases[] = {
      // The length first, also on an index never built.
      {"cos", "[1,2]", "ERR dimension mismatch: expected 3, got 2"},
      {"line", "[NaN]", "ERR invalid vector JSON: expected value at line 1 column 2"},
      {"line", "[1e39,0]", "ERR invalid vector: components must be finite numbers"},
      {"cos", "[0,0,0]", "ERR invalid vector: a cosine vector must not be all zeros"},
      {"cos", "[1,0,0]",
       "ERR lorpex error: Metadata are missing on index 0, You must build your database before attempting to read it"},
  };
  for (const Case& c : cases) must(handle_vector_search, {c.index, c.query, "3"}, err(c.reply));
  must(handle_vector_searchbyid, {"cos", "1", "3"},
       err("ERR lorpex error: Metadata are missing on index 0, You must build your database before attempting to read it"));
}

TEST_F(SearchCommands, ChangesSinceTheBuildRefuseBothSearches) {
  const std::string need_build = "ERR lorpex error: The graph has not been built after an update on index 0";
  // Deleting one item makes the whole graph out of date, so both searches are refused, also for
  // items that were not touched.
  must(handle_vector_del, {"line", "4"}, integer(1));
  // Reported whether or not the id exists.
  must(handle_vector_searchbyid, {"line", "77", "3"}, err(need_build));
  must(handle_vector_search, {"line", "[1,0]", "3"}, err(need_build));
  must(handle_vector_build, {"line"});
  // After the build item 4 is gone. From point 3 the others are 1, 2 and 3 away, squared 1, 4 and
  // 9, so k = 5 finds three.
  must(handle_vector_searchbyid, {"line", "3", "5"}, hits({{2, "1"}, {1, "4"}, {0, "9"}}));
}

TEST_F(VectorCommands, AnIndexBuiltEmptyFindsNothing) {
  must(handle_vector_create, {"e", "2"});
  must(handle_vector_build, {"e"});
  must(handle_vector_search, {"e", "[1,0]", "3"}, RespValue::array({}));
  // A built empty index answers a search by vector with an empty list, but a search by id needs
  // that item to exist.
  must(handle_vector_searchbyid, {"e", "0", "3"}, err("ERR item 0 not found"));
}

TEST_F(VectorCommands, CosineDistancesAreShownPositionally) {
  must(handle_vector_create, {"c", "2"});
  must(handle_vector_addmulti, {"c", "[[1,[1,0]],[2,[0,1]],[3,[-1,0]]]"}, integer(3));
  must(handle_vector_build, {"c"});
  // The query's length does not matter, just its direction. The distance is (1 - cosine) / 2: the
  // same direction gives 0, a right angle 0.5 and the opposite direction 1.
  must(handle_vector_search, {"c", "[2,0]", "3"}, hits({{1, "0"}, {2, "0.5"}, {3, "1"}}));
}

}  // namespace
}  // namespace nuvrakv::server
