#pragma once

// Seeded synthetic data, brute-force truth and recall for the vector benchmark.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<float>;  // row-major, kDim floats per row

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 100;

double seconds_since(Clock::time_point start);
[[noreturn]] void fail(const std::string& what);

inline std::span<const float> row(const Matrix& m, std::size_t r) { return {m.data() + r * kDim, kDim}; }
inline std::size_t rows(const Matrix& m) { return m.size() / kDim; }

// Items with their ids: ids[i] is the id of row i.
struct Collection {
  std::vector<std::uint32_t> ids;
  Matrix data;

  std::size_t size() const { return ids.size(); }
  static Collection numbered(Matrix data);
  void append(std::uint32_t id, std::span<const float> vector);
};

// The k nearest ids of every query.
using Neighbours = std::vector<std::vector<std::uint32_t>>;

struct Dataset {
  std::string name;
  Matrix data;
  Matrix queries;
};

// "latent": rank-16 factors through a fixed random projection plus a little noise; "clusters":
// points around 100 Gaussian centres; "uniform": components uniform in [-1, 1).
Dataset make_dataset(std::string_view name, std::size_t n, std::size_t queries);

// The exact k nearest of every query, by lorpex's distance D (bench_truth.h).
template <class D>
Neighbours brute_force(const Collection& items, const Matrix& queries);

double recall(const Neighbours& found, const Neighbours& truth);

void normalise_rows(Matrix& m);

}  // namespace bench
