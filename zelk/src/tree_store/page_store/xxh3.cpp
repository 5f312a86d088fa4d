#include "zelk/src/tree_store/page_store/xxh3.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

namespace zelk {

// Every page a commit writes is hashed under the database's write lock. On
// x86-64 the library picks the widest vector unit the CPU has; XXH3 gives
// the same result on every one.
Checksum xxh3_128(std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  XXH128_hash_t h = XXH3_128bits_dispatch(bytes.data(), bytes.size());
#else
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
#endif
  return (static_cast<Checksum>(h.high64) << 64) | h.low64;
}

}  // namespace zelk
