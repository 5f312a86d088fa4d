/*
 * Tests the JSON readers for one vector and for a list of id and vector pairs, with tables of
 * texts and their expected results. Refusals are compared with their line and column, so the tests
 * also fix how far the reader has got when it gives up. Moving a check earlier or later can change
 * a column even if the wording stays.
 */
#include "src/nuvrakv_server/vector_commands/vector_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nuvrakv {
namespace {

using Floats = std::vector<float>;

TEST(VectorJson, ReadsNumbersToTheNearestFloat) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    Floats vector;
  };
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to
  // the even one. 1e-400 becomes zero rather than a refusal because its exponent, counted from the
  // first significant digit, is -400 + 1 = -399, which is not above 0.
  const Case cases[] = {
      {" \t\n[ 1 ,\r2.5, -3 ]\n", {1.0f, 2.5f, -3.0f}},
      {"[]", {}},
      {"[0, -0, 0.0, 1E2, 2e-1, 1.5e+1]", {0.0f, -0.0f, 0.0f, 100.0f, 0.2f, 15.0f}},
      // An integer rounds to the nearest float itself, not by way of a double.
      {"[16777217, 18446744073709551615]", {16777216.0f, 18446744073709551615.0f}},
      // Beyond the float range: infinity, which the index then refuses.
      {"[1e39, -1e39]", {inf, -inf}},
      // Too small even for a double: zero, keeping its sign.
      {"[1e-400, -1e-400, 0.0000000000000000001e-390]", {0.0f, -0.0f, 0.0f}},
      // An integer beyond 64 bits goes by way of a double.
      {"[100000000000000000000000]", {1e23f}},
  };
  for (const Case& c : cases) {
    auto vector = parse_vector_json(c.text);
    // The streamed error() is evaluated only when the assertion fails, which is when an error
    // exists.
    ASSERT_TRUE(vector) << c.text << ": " << vector.error();
    // Must stop the test on a mismatch, since the loop below indexes the result by the expected
    // size.
    ASSERT_EQ(vector->size(), c.vector.size()) << c.text;
    for (std::size_t i = 0; i < c.vector.size(); ++i) {
      EXPECT_EQ((*vector)[i], c.vector[i]) << c.text << " [" << i << "]";
      // 0.0f and -0.0f compare equal, so a lost minus sign would pass the check above.
      EXPECT_EQ(std::signbit((*vector)[i]), std::signbit(c.vector[i])) << c.text << " [" << i << "]";
    }
  }
}

TEST(VectorJson, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A refusal counts the next byte as read, but never past the end: in "[1 2]" three bytes are
  // consumed and the 2 gives column 4, while "-2.5" is read whole and stays at column 4. "Number
  // out of range" counts just to the end of the number, hence column 6 for "[1e400]". In "[01]"
  // the whole run of digits is consumed before the leading zero is refused, giving column 4. A
  // newline restarts the column.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"[1,2] [3]", "trailing characters at line 1 column 7"},
      {"[1,\n  2,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[\"a\"]", "invalid type: string, expected f32 at line 1 column 2"},
      {"[[1]]", "invalid type: sequence, expected f32 at line 1 column 2"},
      {"[true]", "invalid type: boolean, expected f32 at line 1 column 2"},
      {"[null]", "invalid type: null, expected f32 at line 1 column 2"},
      {"{\"a\":1}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"-2.5", "invalid type: floating point `-2.5`, expected a sequence at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 4"},
      {"[-01]", "invalid number at line 1 column 5"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto vector = parse_vector_json(c.text);
    ASSERT_FALSE(vector) << c.text;
    EXPECT_EQ(vector.error(), c.message) << c.text;
  }
}

TEST(ItemsJson, ReadsIdVectorPairsInOrder) {
  // Id 0 appears twice and both pairs are kept in order. The vectors differ in length and one is
  // empty, which this reader accepts because it knows no index dimensions.
  auto items = parse_items_json(" [ [0, [1, 2]], [4294967295,[]] ,[0,[3,4]] ] ");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, 0u);
  EXPECT_EQ((*items)[0].vector, (Floats{1, 2}));
  EXPECT_EQ((*items)[1].id, 4294967295u);
  EXPECT_EQ((*items)[1].vector, Floats{});
  EXPECT_EQ((*items)[2].vector, (Floats{3, 4}));
  // An empty list is a valid value with no items, not a refusal.
  EXPECT_EQ(parse_items_json("[]").value().size(), 0u);
}

TEST(ItemsJson, RefusesAnythingButPairsOfIdAndVector) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An id is judged by how it is written: "1e2" equals 100 but has an exponent, so it counts as
  // floating point. "-1" is an integer by the grammar, yet the conversion to an unsigned type
  // takes no minus sign, so it is an invalid value. In "[[1]]" the inner bracket is already
  // consumed when the missing vector is noticed, so the column is 5, one past it.
  const Case cases[] = {
      {"[[1,[1],3]]", "trailing characters at line 1 column 9"},
      {"[[1,[1],]]", "trailing comma at line 1 column 9"},
      {"[[1]]", "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
      {"[[]]", "invalid length 0, expected a tuple of size 2 at line 1 column 4"},
      {"[[4294967296,[1]]]", "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {"[[-1,[1]]]", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
      {"[[1.5,[1]]]", "invalid type: floating point `1.5`, expected u32 at line 1 column 6"},
      {"[[1e2,[1]]]", "invalid type: floating point `1e2`, expected u32 at line 1 column 6"},
      {"[[\"1\",[1]]]", "invalid type: string, expected u32 at line 1 column 3"},
      {"[[1,2]]", "invalid type: integer `2`, expected a sequence at line 1 column 6"},
      {"[[1,[\"x\"]]]", "invalid type: string, expected f32 at line 1 column 6"},
      {"[1]", "invalid type: integer `1`, expected a tuple of size 2 at line 1 column 3"},
      {"[[1,[1]]", "EOF while parsing a list at line 1 column 8"},
      {"[[1,[1]] x", "expected `,` or `]` at line 1 column 10"},
      {"[[1,[1]]]]", "trailing characters at line 1 column 10"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto items = parse_items_json(c.text);
    // Ends the whole test at the first text that is wrongly accepted, so later rows are not tried.
    ASSERT_FALSE(items) << c.text;
    EXPECT_EQ(items.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace nuvrakv
