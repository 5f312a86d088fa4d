/*
 * Tests the three metrics and the summing kernels beneath them. Tests of a metric go through
 * distance_of, which stores both vectors off alignment, computes each header with the metric and
 * then asks for the distance, so that cosine has the norms it divides by. The kernel tests call a
 * kernel by name and compare it with the scalar loop, or compare the automatic choice with the
 * kernel expected for that length.
 */
#include "lorpex/src/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "lorpex/src/scored_item.h"
#include "lorpex/src/testing/vectors.h"

namespace lorpex {
namespace {

// A vector stored one byte off alignment in a buffer of exactly its size, so that ASan catches
// any read past its end.
class Stored {
 public:
  // Three floats take 13 bytes: one byte of padding, then the components at offsets 1 to 12, the
  // last of them ending where the allocation ends.
  explicit Stored(const std::vector<float>& v) : buffer_(std::make_unique<std::uint8_t[]>(1 + 4 * v.size())) {
    std::memcpy(buffer_.get() + 1, v.data(), 4 * v.size());
    size_ = 4 * v.size();
  }
  // Points into buffer_, so the span is valid only while this object lives.
  Bytes bytes() const { return {buffer_.get() + 1, size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_;
};

template <Distance D>
float distance_of(const std::vector<float>& a, const std::vector<float>& b) {
  // Named locals, because the nodes below refer to bytes that must outlive the distance call.
  Stored sa(a), sb(b);
  ItemNode ia{D::header(sa.bytes()), sa.bytes()};
  ItemNode ib{D::header(sb.bytes()), sb.bytes()};
  return D::distance(ia, ib);
}

std::vector<Kernel> available_kernels() {
  std::vector<Kernel> kernels{Kernel::Scalar, Kernel::FourLane};
  // Running the wide kernel on a processor without AVX and FMA would stop the test with an illegal
  // instruction.
  if (wide_kernel_available()) kernels.push_back(Kernel::Wide);
  return kernels;
}

TEST(DistanceTest, KnownAnswers) {
  EXPECT_EQ(distance_of<Cosine>({1, 0}, {0, 1}), 0.5f);
  EXPECT_EQ(distance_of<Cosine>({1, 0}, {-1, 0}), 1.0f);
  // The dot product is 2 + 8 + 8 = 18 and the norms are 3 and 6, so the quotient is exactly 1 and
  // the distance 0.
  EXPECT_EQ(distance_of<Cosine>({1, 2, 2}, {2, 4, 4}), 0.0f);
  // Euclidean leaves out the square root: 9 + 16 = 25, not 5.
  EXPECT_EQ(distance_of<Euclidean>({0, 0}, {3, 4}), 25.0f);
  EXPECT_EQ(distance_of<Manhattan>({1, 2}, {4, -2}), 7.0f);
  EXPECT_EQ(Cosine::header(float_bytes(std::vector<float>{1, 2, 2})), 3.0f);
}

// The cosine distance depends on directions only: vectors whose f32 norms underflow to 0 or
// overflow to infinity, or whose components are subnormal, measure as unit vectors do.
TEST(DistanceTest, CosineDistanceAtAnyScale) {
  const float diagonal = distance_of<Cosine>({1, 0}, {1, 1});
  // 12 - 12 + 0 = 0, so these two are orthogonal and the reference is 0.5. Both references have
  // norms within 2^-40 .. 2^40 and so come from the f32 path.
  const float oblique = distance_of<Cosine>({3, 4, 0}, {4, -3, 12});
  struct Case {
    float scale_a, scale_b;
  };
  // Each case puts at least one norm outside 2^-40 .. 2^40 (about 9.1e-13 .. 1.1e12), which sends
  // the pair to the double path. 1e-42 is subnormal, and 3e38 / 13 keeps the components finite
  // while their squares overflow f32.
  for (Case c : {Case{1e-30f, 1e-30f}, Case{1e30f, 1e30f}, Case{1e-30f, 1e30f}, Case{1e-42f, 1e-42f},
                 Case{1e-42f, 1.0f}, Case{3e38f / 13, 1e-20f}, Case{1e-13f, 1e13f}}) {
    SCOPED_TRACE(::testing::Message() << c.scale_a << " " << c.scale_b);
    auto scaled = [](std::vector<float> v, float s) {
      for (float& x : v) x *= s;
      return v;
    };
    EXPECT_NEAR(distance_of<Cosine>(scaled({1, 0}, c.scale_a), scaled({1, 1}, c.scale_b)), diagonal, 1e-6);
    EXPECT_NEAR(distance_of<Cosine>(scaled({3, 4, 0}, c.scale_a), scaled({4, -3, 12}, c.scale_b)), oblique, 1e-6);
    // Equality needs no tolerance here: the square of an f32 is exact in double and its root gives
    // the value back, so the quotient is exactly 1, or -1 in the next check.
    EXPECT_EQ(distance_of<Cosine>(scaled({0, 1}, c.scale_a), scaled({0, 1}, c.scale_b)), 0.0f);
    EXPECT_EQ(distance_of<Cosine>(scaled({0, 1}, c.scale_a), scaled({0, -1}, c.scale_b)), 1.0f);
    EXPECT_EQ(distance_of<Cosine>(scaled({1, 0}, c.scale_a), scaled({0, 1}, c.scale_b)),
              distance_of<Cosine>(scaled({0, 1}, c.scale_b), scaled({1, 0}, c.scale_a)));
  }
  // Checks the reference itself: at 45 degrees the distance is (1 - 0.7071) / 2, about 0.1464.
  EXPECT_NEAR(diagonal, 0.5 * (1 - 1 / std::sqrt(2.0)), 1e-7);
}

TEST(DistanceTest, ZeroNormsGiveZeroAndNaNNormsGiveNaN) {
  // A zero vector can no longer be stored or searched for; a stored one keeps distance 0.
  EXPECT_EQ(distance_of<Cosine>({0, 0}, {3, 4}), 0.0f);
  EXPECT_EQ(distance_of<Cosine>({3, 4}, {0, 0}), 0.0f);
  std::vector<float> with_nan{std::numeric_limits<float>::quiet_NaN(), 1};
  // A NaN norm fails both range comparisons, so the pair is measured in double; the NaN sums there
  // do not equal 0, so the early return for zero vectors is not taken.
  EXPECT_TRUE(std::isnan(distance_of<Cosine>(with_nan, {1, 0})));
  EXPECT_TRUE(std::isnan(distance_of<Cosine>({1, 0}, with_nan)));
  EXPECT_TRUE(std::isnan(distance_of<Euclidean>(with_nan, {1, 0})));
  EXPECT_TRUE(std::isnan(distance_of<Manhattan>(with_nan, {1, 0})));
  // A NaN distance sorts after every number, +infinity included.
  ScoredItem nan_pair{distance_of<Cosine>(with_nan, {1, 0}), 0};
  // The NaN pair has the lower id, 0 against 9, so an order by id would give the opposite answer.
  EXPECT_TRUE(pair_less({std::numeric_limits<float>::infinity(), 9}, nan_pair));
  EXPECT_TRUE(pair_less({1.0f, 9}, nan_pair));
}

TEST(DistanceTest, KernelsAgreeWithTheScalarLoopAroundBlockBoundaries) {
  // Lengths on either side of multiples of 16 and 32 exercise the tail loop: 47 is one wide block,
  // or two four-lane blocks, plus 15 single components; 64 leaves no tail.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 128u}) {
    auto ints = testing::integer_vectors(2, n, static_cast<std::uint32_t>(n));
    auto reals = testing::uniform_vectors(2, n, static_cast<std::uint32_t>(100 + n));
    Stored ia(ints[0]), ib(ints[1]), ra(reals[0]), rb(reals[1]);
    float exact_dot = dot_product_with(Kernel::Scalar, ia.bytes(), ib.bytes());
    float exact_l2 = squared_euclidean_with(Kernel::Scalar, ia.bytes(), ib.bytes());
    float real_dot = dot_product_with(Kernel::Scalar, ra.bytes(), rb.bytes());
    float real_l2 = squared_euclidean_with(Kernel::Scalar, ra.bytes(), rb.bytes());
    for (Kernel kernel : available_kernels()) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " kernel=" << static_cast<int>(kernel));
      // Whole numbers add without rounding in f32 while the sums stay within 2^24, so the order of
      // summation cannot matter and the results must be equal.
      EXPECT_EQ(dot_product_with(kernel, ia.bytes(), ib.bytes()), exact_dot);
      EXPECT_EQ(squared_euclidean_with(kernel, ia.bytes(), ib.bytes()), exact_l2);
      // Real components round differently in each order of summation, so the tolerance grows with
      // the length.
      EXPECT_NEAR(dot_product_with(kernel, ra.bytes(), rb.bytes()), real_dot, 1e-5f * n);
      EXPECT_NEAR(squared_euclidean_with(kernel, ra.bytes(), rb.bytes()), real_l2, 1e-5f * n);
    }
  }
}

TEST(DistanceTest, TheLengthChoosesTheKernel) {
  struct Case {
    std::size_t n;
    Kernel kernel;
  };
  Kernel wide = wide_kernel_available() ? Kernel::Wide : Kernel::FourLane;
  for (Case c : {Case{15, Kernel::Scalar}, Case{16, Kernel::FourLane}, Case{31, Kernel::FourLane},
                 Case{32, wide}, Case{128, wide}}) {
    auto v = testing::uniform_vectors(2, c.n, 7);
    Stored a(v[0]), b(v[1]);
    // Kernels may differ in the last bits through their order of rounding, so bits are compared
    // rather than values within a tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(dot_product(a.bytes(), b.bytes())),
              std::bit_cast<std::uint32_t>(dot_product_with(c.kernel, a.bytes(), b.bytes())))
        << c.n;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(squared_euclidean_distance(a.bytes(), b.bytes())),
              std::bit_cast<std::uint32_t>(squared_euclidean_with(c.kernel, a.bytes(), b.bytes())))
        << c.n;
  }
}

TEST(DistanceTest, DistancesAreSymmetricBitForBit) {
  // 3 runs the scalar loop and 16 one four-lane block; 40 adds a tail of 8 after its blocks, and
  // 128 is whole blocks only.
  for (std::size_t n : {3u, 16u, 40u, 128u}) {
    auto v = testing::uniform_vectors(2, n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(distance_of<Cosine>(v[0], v[1]), distance_of<Cosine>(v[1], v[0]));
    EXPECT_EQ(distance_of<Euclidean>(v[0], v[1]), distance_of<Euclidean>(v[1], v[0]));
    EXPECT_EQ(distance_of<Manhattan>(v[0], v[1]), distance_of<Manhattan>(v[1], v[0]));
  }
}

}  // namespace
}  // namespace lorpex
