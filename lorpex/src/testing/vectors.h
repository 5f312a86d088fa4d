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

// Points near a `rank`-dimensional subspace: seeded factors through one seeded random projection,
// plus a little noise in every component, as learnt embeddings lie.
inline std::vector<std::vector<float>> latent_vectors(std::size_t n, std::size_t dimensions, std::size_t rank,
                                                      std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> projection(dimensions * rank);
  for (float& x : projection) x = normal(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dimensions));
  std::vector<float> factors(rank);
  for (auto& v : out) {
    for (float& z : factors) z = normal(rng);
    for (std::size_t d = 0; d < dimensions; ++d) {
      v[d] = 0.05f * normal(rng);
      for (std::size_t j = 0; j < rank; ++j) v[d] += projection[d * rank + j] * factors[j];
    }
  }
  return out;
}

}  // namespace lorpex::testing
