#include "lorpex/src/build_random.h"

#include <gtest/gtest.h>

#include <set>

namespace lorpex {
namespace {

TEST(BuildRandom, IsTheChaCha20KeystreamOfItsSeed) {
  // ChaCha20 with an all-zero key and nonce begins 76 b8 e0 ad a0 f1 3d 90.
  BuildRandom zero(BuildRandom::Seed{});
  EXPECT_EQ(zero(), 0xade0b876u);
  EXPECT_EQ(zero(), 0x903df1a0u);
  // Past the first 256-byte block the outputs go on without repeating.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(zero());
  EXPECT_GT(seen.size(), 990u);
}

TEST(BuildRandom, EntropySeededGeneratorsDiffer) {
  BuildRandom a = BuildRandom::from_os_entropy();
  BuildRandom b = BuildRandom::from_os_entropy();
  bool differ = false;
  for (int i = 0; i < 4; ++i) differ |= a() != b();
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace lorpex
