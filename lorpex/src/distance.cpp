#include "lorpex/src/distance.h"

#include <immintrin.h>

#include <algorithm>

namespace lorpex {
namespace {

// The two sums differ only in their term: x*y, or (x-y)^2.
struct DotTerm {
  static float term(float x, float y) { return x * y; }
  static __m128 block(__m128 x, __m128 y) { return _mm_mul_ps(x, y); }
  __attribute__((target("avx,fma"))) static __m256 fused(__m256 x, __m256 y, __m256 acc) {
    return _mm256_fmadd_ps(x, y, acc);
  }
};

struct SquaredDifferenceTerm {
  static float term(float x, float y) {
    float d = x - y;
    return d * d;
  }
  static __m128 block(__m128 x, __m128 y) {
    __m128 d = _mm_sub_ps(x, y);
    return _mm_mul_ps(d, d);
  }
  __attribute__((target("avx,fma"))) static __m256 fused(__m256 x, __m256 y, __m256 acc) {
    __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  }
};

template <class T>
float add_terms(float sum, const std::uint8_t* x, const std::uint8_t* y, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) sum += T::term(load_f32_le(x + 4 * i), load_f32_le(y + 4 * i));
  return sum;
}

template <class T>
float scalar_sum(const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  return add_terms<T>(-0.0f, x, y, 0, n);
}

float reduce4(__m128 v) {
  alignas(16) float lane[4];
  _mm_store_ps(lane, v);
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

template <class T>
float four_lane_sum(const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 4; ++k) {
      __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(x) + i + 4 * k);
      __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(y) + i + 4 * k);
      acc[k] = _mm_add_ps(acc[k], T::block(a, b));
    }
  }
  float sum = reduce4(acc[0]) + reduce4(acc[1]) + reduce4(acc[2]) + reduce4(acc[3]);
  return add_terms<T>(sum, x, y, i, n);
}

__attribute__((target("avx,fma"))) float reduce8(__m256 v) {
  __m128 m = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
  alignas(16) float lane[4];
  _mm_store_ps(lane, m);
  return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

template <class T>
__attribute__((target("avx,fma"))) float wide_sum(const std::uint8_t* x, const std::uint8_t* y,
                                                  std::size_t n) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) {
      __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(x) + i + 8 * k);
      __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(y) + i + 8 * k);
      acc[k] = T::fused(a, b, acc[k]);
    }
  }
  float sum = reduce8(acc[0]) + reduce8(acc[1]) + reduce8(acc[2]) + reduce8(acc[3]);
  return add_terms<T>(sum, x, y, i, n);
}

bool detect_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
}

}  // namespace

bool wide_kernel_available() {
  static const bool wide = detect_wide();
  return wide;
}

namespace {

// Below 16 components the scalar loop; from 32 on, with AVX and FMA, the wide kernel (4 x 8 lanes
// over blocks of 32, fused multiply-add); otherwise the four-lane kernel (4 x 4 lanes over blocks
// of 16). Block kernels add the components after the last whole block one by one.
Kernel kernel_for(std::size_t n) {
  if (n < 16) return Kernel::Scalar;
  if (n >= 32 && wide_kernel_available()) return Kernel::Wide;
  return Kernel::FourLane;
}

std::size_t common_components(Bytes x, Bytes y) { return std::min(x.size(), y.size()) / 4; }

template <class T>
float sum_with(Kernel kernel, Bytes x, Bytes y) {
  std::size_t n = common_components(x, y);
  switch (kernel) {
    case Kernel::Scalar: return scalar_sum<T>(x.data(), y.data(), n);
    case Kernel::FourLane: return four_lane_sum<T>(x.data(), y.data(), n);
    case Kernel::Wide: return wide_sum<T>(x.data(), y.data(), n);
  }
  return 0.0f;
}

}  // namespace

float dot_product_with(Kernel kernel, Bytes x, Bytes y) { return sum_with<DotTerm>(kernel, x, y); }

float squared_euclidean_with(Kernel kernel, Bytes x, Bytes y) {
  return sum_with<SquaredDifferenceTerm>(kernel, x, y);
}

float dot_product(Bytes x, Bytes y) {
  return sum_with<DotTerm>(kernel_for(common_components(x, y)), x, y);
}

float squared_euclidean_distance(Bytes x, Bytes y) {
  return sum_with<SquaredDifferenceTerm>(kernel_for(common_components(x, y)), x, y);
}

float manhattan_distance(Bytes x, Bytes y) {
  std::size_t n = common_components(x, y);
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(load_f32_le(x.data() + 4 * i) - load_f32_le(y.data() + 4 * i));
  return sum;
}

namespace {

// The cosine distance from the vectors alone, in double: the squares and products of f32
// components neither underflow nor overflow there. A zero vector is at distance 0 from all.
float cosine_distance_in_double(Bytes x, Bytes y) {
  double xy = 0.0, xx = 0.0, yy = 0.0;
  const std::size_t n = common_components(x, y);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = load_f32_le(x.data() + 4 * i);
    const double b = load_f32_le(y.data() + 4 * i);
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  if (xx == 0.0 || yy == 0.0) return 0.0f;
  const double q = std::clamp(xy / (std::sqrt(xx) * std::sqrt(yy)), -1.0, 1.0);
  return static_cast<float>((1.0 - q) * 0.5);
}

}  // namespace

float cosine_distance(const ItemNode& a, const ItemNode& b) {
  // With both norms within 2^-40 .. 2^40 neither a norm nor the dot product loses precision to
  // underflow or overflow, so f32 from the stored norms is exact enough. Tiny or huge vectors
  // (whose f32 norms may even be 0 or infinite) are measured again in double; so are NaN norms.
  auto in_range = [](float norm) { return norm >= 0x1p-40f && norm <= 0x1p40f; };
  if (!in_range(a.header) || !in_range(b.header)) return cosine_distance_in_double(a.vector, b.vector);
  float q = dot_product(a.vector, b.vector) / (a.header * b.header);
  if (q < -1.0f) q = -1.0f;
  if (q > 1.0f) q = 1.0f;
  return (1.0f - q) * 0.5f;
}

}  // namespace lorpex
