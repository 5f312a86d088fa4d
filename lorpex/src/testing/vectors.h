#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lorpex::testing {

// n seeded vectors of uniform components in [-1, 1).
inline std::vector<std::vector<float>> uniform_vectors(std::size_t n, std::size_t dimensions,
                                                       std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dimensions));
  for (auto& v : out) {
    for (float& x : v) x = component(rng);
  }
  return out;
}

// n seeded vectors of small integer components in [-8, 8], whose sums every kernel computes
// exactly.
inline std::vector<std::vector<float>> integer_vectors(std::size_t n, std::size_t dimensions,
                                                       std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> component(-8, 8);
  std::vector<std::vector<float>> out(n, std::vector<float>(dimensions));
  for (auto& v : out) {
    for (float& x : v) x = static_cast<float>(component(rng));
  }
  return out;
}

}  // namespace lorpex::testing
