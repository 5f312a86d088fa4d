#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lorpex {

// The statistics of one build. The counters are raised by the pool threads; `layer_dist` and
// `mean_degree` are written only by the thread that drives the build.
struct BuildStats {
  std::map<std::size_t, std::uint64_t> layer_dist;
  std::atomic<std::uint64_t> n_links_added{0};
  std::atomic<std::uint64_t> lmdb_hits{0};
  float mean_degree = 0.0f;
  // Names the distance type of the build in the debug text.
  std::string_view distance_type;
};

// "BuildStats { n_links_added: 12, lmdb_hits: 3, mean_degree: 16.0, layer_dist: {0: 9, 1: 1},
// _phantom: PhantomData<lorpex::Cosine> }"
std::string build_stats_text(const BuildStats& stats);

// The shortest text that reads back as the same f32, with at least one fractional digit, in
// exponent form below 1e-4 and from 1e16 on ("5e-5", "1.5e16"), "NaN" and "inf" otherwise.
std::string float_debug_text(float value);

}  // namespace lorpex
