/*
 * Hands out random 32-bit words from a buffered keystream block and, once it is used up, computes
 * the next block under the same key and a higher nonce.
 */
#include "lorpex/src/build_random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "lorpex/src/bytes.h"

namespace lorpex {

BuildRandom BuildRandom::from_os_entropy() {
  if (sodium_init() < 0) {
    common::fatal_error("the operating system's entropy source could not be initialised");
  }
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  return BuildRandom(seed);
}

std::uint32_t BuildRandom::operator()() {
  // next_ starts at the block's size, so the first call refills too.
  if (next_ == block_.size()) refill();
  return block_[next_++];
}

void BuildRandom::refill() {
  // Each refill takes the keystream of the next nonce, so no output is ever repeated.
  std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
  // Writes the counter low byte first: 258 becomes 2, 1, 0 and so on.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  ++nonce_;
  std::array<std::uint8_t, sizeof block_> bytes;
  crypto_stream_chacha20(bytes.data(), bytes.size(), nonce.data(), key_.data());
  for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = load_u32_le(bytes.data() + 4 * i);
  next_ = 0;
}

}  // namespace lorpex
