#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lorpex {

// The random generator of the level draws of one build: the ChaCha20 keystream under a 32-byte
// seed, read as little-endian 32-bit outputs. Cryptographically strong, so level draws cannot be
// steered by anyone who sees earlier builds.
class BuildRandom {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  // Seeded with 32 bytes of operating-system entropy; stops the process when that source fails.
  static BuildRandom from_os_entropy();
  explicit BuildRandom(const Seed& seed) : key_(seed) {}

  std::uint32_t operator()();

 private:
  void refill();

  Seed key_;
  std::uint64_t nonce_ = 0;
  std::array<std::uint32_t, 64> block_{};
  std::size_t next_ = block_.size();
};

}  // namespace lorpex
