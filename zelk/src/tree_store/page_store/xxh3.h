#pragma once

// XXH3-128 with seed 0 and the default secret: the one checksum of the file
// format. The high 64 bits are the high half of the result.

#include <cstdint>
#include <span>

#include "zelk/src/tree_store/page_store/base.h"

namespace zelk {

Checksum xxh3_128(std::span<const std::uint8_t> bytes);

}  // namespace zelk
