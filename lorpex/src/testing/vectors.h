#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lorpex::testing {

// n seeded vectors whose components are drawn from `component`.
template <class Distribution>
std::vector<std::vector<float>> seeded_vectors(std::size_t n, std::size_t dimensions, std::uint32_t seed,
                                               Distribution component) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> out(n, std::vector<float>(dimensions));
  for (auto& v : out) {
    for (float& x : v) x = static_cast<float>(component(rng));
  }
  return out;
}

// Uniform components in [-1, 1).
inline std::vector<std::vector<float>> uniform_vectors(std::size_t n, std::size_t dimensions,
                                                       std::uint32_t seed) {
  return seeded_vectors(n, dimensions, seed, std::uniform_real_distribution<float>(-1.0f, 1.0f));
}

// Small integer components in [-8, 8], whose sums every kernel computes exactly.
inline std::vector<std::vector<float>> integer_vectors(std::size_t n, std::size_t dimensions,
                                                       std::uint32_t seed) {
  return seeded_vectors(n, dimensions, seed, std::uniform_int_distribution<int>(-8, 8));
}

}  // namespace lorpex::testing
