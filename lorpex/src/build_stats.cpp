/*
 * Turns build statistics into one line of debug text. build_stats_text reads the atomic counters,
 * walks the layer map in ascending key order and passes the mean degree to float_debug_text, which
 * chooses between plain and exponent notation and reshapes what std::to_chars prints.
 */
#include "lorpex/src/build_stats.h"

#include <charconv>
#include <cmath>
#include <string>

namespace lorpex {

std::string float_debug_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const float magnitude = std::fabs(value);
  // Zero is kept out of the exponent form although it lies below 1e-4, so it prints as "0.0".
  const bool exponent_form = magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f);
  if (!exponent_form) {
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string text(buf, end);
  // to_chars writes "5e-05" / "1.5e+16"; the debug form is "5e-5" / "1.5e16".
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = exponent[0] == '-';
  // Skips the sign and the zero padding, so "-05" yields "5". A nonzero digit is there to find,
  // because this branch sees exponents of at most -5 or at least 16.
  std::size_t digits = exponent.find_first_not_of("+-0");
  return mantissa + "e" + (negative ? "-" : "") + exponent.substr(digits);
}

std::string build_stats_text(const BuildStats& stats) {
  std::string text = "BuildStats { n_links_added: " + std::to_string(stats.n_links_added.load()) +
                     ", lmdb_hits: " + std::to_string(stats.lmdb_hits.load()) +
                     ", mean_degree: " + float_debug_text(stats.mean_degree) + ", layer_dist: {";
  bool first = true;
  for (const auto& [level, count] : stats.layer_dist) {
    if (!first) text += ", ";
    first = false;
    text += std::to_string(level) + ": " + std::to_string(count);
  }
  text += "}, _phantom: PhantomData<lorpex::" + std::string(stats.distance_type) + "> }";
  return text;
}

}  // namespace lorpex
