/*
 * Pins the exact text of both float formats with tables of values and expected strings. Many
 * values appear in both tables, which shows where the styles part: 1.0 is "1.0" as a component but
 * "1" as a distance, and NaN is "null" in one and "NaN" in the other.
 */
#include "src/nuvrakv_server/vector_commands/float_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace nuvrakv {
namespace {

constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(FormatVectorJson, PlainFromOneMillionthToTheTwelfthPowerElseExponentForm) {
  struct Case {
    float value;
    std::string text;
  };
  // 1e-6 against 1e-7 and 1e12 against 1e13 sit on either side of the switch to exponent form. The
  // smallest subnormal checks that a single digit gets no point.
  const Case cases[] = {
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {-2.0f, "-2.0"},
      {100.0f, "100.0"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {0.001f, "0.001"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1.25e12f, "1250000000000.0"},
      {1e13f, "1e+13"},
      {1e20f, "1e+20"},
      {kMax, "3.4028235e+38"},
      {-kMax, "-3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {kNan, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_vector_json(std::vector<float>{c.value}), "[" + c.text + "]") << c.text;
  EXPECT_EQ(format_vector_json(std::vector<float>{0.5f, 1.0f, -2.0f}), "[0.5,1.0,-2.0]");
  // No components still gives a valid JSON array.
  EXPECT_EQ(format_vector_json(std::vector<float>{}), "[]");
}

TEST(DistanceText, AlwaysPositional) {
  struct Case {
    float value;
    std::string text;
  };
  // The text for `kMax` is its eight shortest digits followed by 31 zeros, not the exact integer
  // value of that float.
  const Case cases[] = {
      {1.0f, "1"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-7f, "0.0000001"},
      {12.5f, "12.5"},
      {1e20f, "100000000000000000000"},
      {kMax, "340282350000000000000000000000000000000"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-1.5f, "-1.5"},
      {kNan, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(distance_text(c.value), c.text);
}

}  // namespace
}  // namespace nuvrakv
