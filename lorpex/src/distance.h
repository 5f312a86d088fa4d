#pragma once

#include <cmath>
#include <concepts>
#include <string_view>

#include "lorpex/src/bytes.h"
#include "lorpex/src/node.h"

namespace lorpex {

// Sums over the first min(n_x, n_y) f32 components of two little-endian byte spans; the kernel
// (scalar, four-lane or AVX/FMA wide) is chosen by length and processor, see distance.cpp.
float dot_product(Bytes x, Bytes y);
float squared_euclidean_distance(Bytes x, Bytes y);
float manhattan_distance(Bytes x, Bytes y);

// From the two stored norms: 0 same direction, 0.5 orthogonal, 1 opposite, at any scale of the
// vectors; 0 when a vector is zero; NaN when a norm is NaN.
float cosine_distance(const ItemNode& a, const ItemNode& b);

// The interface over which the index code is written once, as a template parameter.
template <class D>
concept Distance = requires(Bytes vector, const ItemNode& a) {
  { D::name() } -> std::convertible_to<std::string_view>;
  { D::header(vector) } -> std::same_as<float>;
  { D::distance(a, a) } -> std::same_as<float>;
};

struct Cosine {
  static constexpr std::string_view name() { return "cosine"; }
  static float header(Bytes vector) { return std::sqrt(dot_product(vector, vector)); }
  static float distance(const ItemNode& a, const ItemNode& b) { return cosine_distance(a, b); }
};

struct Euclidean {
  static constexpr std::string_view name() { return "euclidean"; }
  static float header(Bytes) { return 0.0f; }
  static float distance(const ItemNode& a, const ItemNode& b) {
    return squared_euclidean_distance(a.vector, b.vector);
  }
};

struct Manhattan {
  static constexpr std::string_view name() { return "manhattan"; }
  static float header(Bytes) { return 0.0f; }
  static float distance(const ItemNode& a, const ItemNode& b) {
    return manhattan_distance(a.vector, b.vector);
  }
};

static_assert(Distance<Cosine> && Distance<Euclidean> && Distance<Manhattan>);

// The kernels one by one, for tests that compare them with the scalar loop.
enum class Kernel { Scalar, FourLane, Wide };
bool wide_kernel_available();
float dot_product_with(Kernel kernel, Bytes x, Bytes y);
float squared_euclidean_with(Kernel kernel, Bytes x, Bytes y);

}  // namespace lorpex
