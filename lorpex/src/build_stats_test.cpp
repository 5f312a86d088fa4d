/*
 * Checks the debug text of build statistics against exact strings, first for a nearly empty record
 * and then for a filled one, and the float formatting on its own over a table of values.
 */
#include "lorpex/src/build_stats.h"

#include <gtest/gtest.h>

#include <limits>

namespace lorpex {
namespace {

TEST(BuildStats, DebugText) {
  BuildStats stats;
  stats.distance_type = "Cosine";
  stats.mean_degree = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(build_stats_text(stats),
            "BuildStats { n_links_added: 0, lmdb_hits: 0, mean_degree: NaN, layer_dist: {}, "
            "_phantom: PhantomData<lorpex::Cosine> }");
  stats.n_links_added = 96;
  stats.lmdb_hits = 3;
  stats.mean_degree = 16.0f;
  // The levels are given out of order on purpose: the map sorts them, so level 0 prints first.
  stats.layer_dist = {{1, 2}, {0, 30}};
  EXPECT_EQ(build_stats_text(stats),
            "BuildStats { n_links_added: 96, lmdb_hits: 3, mean_degree: 16.0, layer_dist: {0: 30, 1: 2}, "
            "_phantom: PhantomData<lorpex::Cosine> }");
}

TEST(BuildStats, FloatDebugText) {
  // 0.0001 and 1e16 sit exactly on the two thresholds: the first still prints plainly, the second
  // already takes the exponent form.
  const struct {
    float value;
    const char* text;
  } cases[] = {{16.0f, "16.0"},   {0.5f, "0.5"},         {0.1f, "0.1"},     {12.345f, "12.345"},
               {5e-5f, "5e-5"},   {1.5e-7f, "1.5e-7"},   {0.0001f, "0.0001"}, {0.0f, "0.0"},
               {1e16f, "1e16"},   {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(float_debug_text(c.value), c.text);
}

}  // namespace
}  // namespace lorpex
