/*
 * Generates the benchmark's synthetic vectors and scores search results against exact neighbours.
 * A data set comes from one seeded random stream: first the shape (a projection or cluster
 * centres), then the data rows, then the queries. Because all three share that stream, the order
 * of the draws is part of the result, and changing it changes the numbers of every run.
 */
#include "bench/vector_vs_hnswlib/bench_data.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace bench {
namespace {

Matrix latent_rows(std::size_t n, std::mt19937& rng, const Matrix& projection) {
  constexpr std::size_t rank = 16;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Matrix out(n * kDim);
  std::vector<float> z(rank);
  for (std::size_t r = 0; r < n; ++r) {
    // All 16 factors of a row are drawn before its noise, and every component mixes the same 16.
    // The row therefore lies close to a 16-dimensional subspace although it has 128 components.
    for (float& v : z) v = normal(rng);
    for (std::size_t d = 0; d < kDim; ++d) {
      float x = 0.05f * normal(rng);
      for (std::size_t j = 0; j < rank; ++j) x += projection[d * rank + j] * z[j];
      out[r * kDim + d] = x;
    }
  }
  return out;
}

Matrix cluster_rows(std::size_t n, std::mt19937& rng, const Matrix& centres) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Both bounds are inclusive, so the range matches the 100 centres that make_dataset draws.
  std::uniform_int_distribution<std::size_t> pick(0, 99);
  Matrix out(n * kDim);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t c = pick(rng);
    for (std::size_t d = 0; d < kDim; ++d) out[r * kDim + d] = centres[c * kDim + d] + 0.5f * normal(rng);
  }
  return out;
}

Matrix uniform_rows(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Matrix out(n * kDim);
  for (float& x : out) x = uniform(rng);
  return out;
}

}  // namespace

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_vector_vs_hnswlib: %s\n", what.c_str());
  std::exit(1);
}

Collection Collection::numbered(Matrix data) {
  Collection out;
  out.data = std::move(data);
  // Counts the rows of out.data, since the parameter has been moved from by now.
  for (std::size_t i = 0; i < rows(out.data); ++i) out.ids.push_back(static_cast<std::uint32_t>(i));
  return out;
}

// The span must hold kDim floats, or ids and rows no longer line up, and must not point into this
// collection's own data, which the insert may reallocate.
void Collection::append(std::uint32_t id, std::span<const float> vector) {
  ids.push_back(id);
  data.insert(data.end(), vector.begin(), vector.end());
}

Dataset make_dataset(std::string_view name, std::size_t n, std::size_t queries) {
  // Any name other than the first two gives uniform data, with seed 44 and an empty shape.
  std::mt19937 rng(name == "latent" ? 42 : name == "clusters" ? 43 : 44);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Matrix shape(name == "latent" ? kDim * 16 : name == "clusters" ? 100 * kDim : 0);
  for (float& v : shape) v = normal(rng);
  auto make = [&](std::size_t count) {
    if (name == "latent") return latent_rows(count, rng, shape);
    if (name == "clusters") return cluster_rows(count, rng, shape);
    return uniform_rows(count, rng);
  };
  Dataset out{std::string(name), make(n), {}};
  // Drawn after the data, so the queries follow the same distribution but depend on n: a larger n
  // keeps the earlier rows and changes the queries.
  out.queries = make(queries);
  return out;
}

double recall(const Neighbours& found, const Neighbours& truth) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    std::set<std::uint32_t> exact(truth[q].begin(), truth[q].end());
    for (std::uint32_t id : found[q]) hits += exact.count(id);
  }
  // Divides by kK per query, so a short result list lowers the score. With two queries that have 9
  // and 10 hits, recall is 19 / 20 = 0.95; the order within a list does not matter.
  return static_cast<double>(hits) / static_cast<double>(truth.size() * kK);
}

void normalise_rows(Matrix& m) {
  for (std::size_t r = 0; r < rows(m); ++r) {
    float sum = 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) sum += m[r * kDim + d] * m[r * kDim + d];
    // A row of zeros has no direction and stays zero instead of being divided by zero.
    const float inv = sum > 0 ? 1.0f / std::sqrt(sum) : 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) m[r * kDim + d] *= inv;
  }
}

}  // namespace bench
