/*
 * Pins the exact wording of index errors and the mapping between metric words, metrics and metric
 * names. The error cases form a table of a value and its expected text, so a changed word, a
 * changed punctuation mark or swapped arguments fail the comparison.
 */
#include <gtest/gtest.h>
#include <lmdb.h>

#include <cerrno>
#include <string>

#include "lorpex/src/index_error.h"
#include "lorpex/src/lorpex.h"

// g++ 12 with the sanitizers takes the inactive alternatives of a nested std::variant built from a
// constant for uninitialized reads.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace lorpex {
namespace {

TEST(IndexErrorTest, Texts) {
  struct Case {
    IndexError error;
    std::string text;
  };
  // Fields and text can run in opposite orders: InvalidVecDimension{4, 3} holds the expected size
  // first, yet the text names the received 3 first. UnsupportedDimensions has two texts:
  // 4294967296 is 2^32, one more than a 32-bit count can hold, while 0 gets a message of its own.
  const Case cases[] = {
      {LmdbError::from_code(MDB_MAP_FULL), "MDB_MAP_FULL: Environment mapsize limit reached"},
      {IndexError::InvalidVecDimension{4, 3}, "Invalid vector dimensions. Got 3 but expected 4"},
      {IndexError::UnmatchingDistance{"cosine", "euclidean"},
       "Invalid distance provided. Got euclidean but expected cosine"},
      {IndexError::MissingMetadata{0},
       "Metadata are missing on index 0, You must build your database before attempting to read it"},
      {IndexError::NeedBuild{0}, "The graph has not been built after an update on index 0"},
      {IndexError::BuildCancelled{}, "The corresponding build process has been cancelled"},
      {IndexError::MissingKey{0, "Item", 42, 0}, "Internal error: Item(42) is missing in index `0`"},
      {IndexError::decoding({"data provided does not contain a nul"}),
       "error while decoding: data provided does not contain a nul"},
      {IndexError::UnsupportedDimensions{4294967296},
       "Invalid vector dimensions. 4294967296 dimensions do not fit the index metadata (at most 4294967295)"},
      {IndexError::UnsupportedDimensions{0}, "Invalid vector dimensions. An index needs at least one"},
      {IndexError::InvalidVector{VectorFault::NonFinite}, "invalid vector: components must be finite numbers"},
      {IndexError::InvalidVector{VectorFault::AllZeroCosine}, "invalid vector: a cosine vector must not be all zeros"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // The number and message are those of Linux, where ENOMEM is 12; debug() shows the system error,
  // unlike the text() checked above.
  EXPECT_EQ(IndexError(IndexError::Io{ENOMEM}).debug(),
            "Io(Os { code: 12, kind: OutOfMemory, message: \"Cannot allocate memory\" })");
}

TEST(MetricTest, WordsAndNames) {
  // Words and names are separate sets: "l2" and "euclid" both give Euclidean, whose name is
  // "euclidean".
  EXPECT_EQ(metric_from_word("cos"), Metric::Cosine);
  EXPECT_EQ(metric_from_word("l2"), Metric::Euclidean);
  EXPECT_EQ(metric_from_word("euclid"), Metric::Euclidean);
  EXPECT_EQ(metric_from_word("l1"), Metric::Manhattan);
  // Matching is case-sensitive, and an unknown word gives no metric rather than a default.
  EXPECT_EQ(metric_from_word("Cosine"), std::nullopt);
  EXPECT_EQ(metric_name(Metric::Cosine), "cosine");
  EXPECT_EQ(metric_name(Metric::Euclidean), "euclidean");
  EXPECT_EQ(metric_name(Metric::Manhattan), "manhattan");
}

}  // namespace
}  // namespace lorpex
