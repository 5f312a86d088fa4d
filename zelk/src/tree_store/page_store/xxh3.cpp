#include "zelk/src/tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace zelk {

Checksum xxh3_128(std::span<const std::uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return (static_cast<Checksum>(h.high64) << 64) | h.low64;
}

}  // namespace zelk
