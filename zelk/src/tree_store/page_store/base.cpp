/*
 * Ends the process on a broken invariant, prints page addresses and converts tree roots to and
 * from 32 bytes, where writer and reader must agree on the offsets 0, 8 and 24.
 */
#include "zelk/src/tree_store/page_store/base.h"

#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

void panic(std::string_view message) {
  common::fatal_error("zelk: " + std::string(message));
}

std::string PageId::text() const {
  // Region 1, index 5, order 2 gives "r1.5/2".
  return "r" + std::to_string(region) + "." + std::to_string(index) + "/" + std::to_string(unsigned{order});
}

void TreeRoot::to_bytes(std::span<std::uint8_t, kSerializedSize> out) const {
  le::put_u64(out, 0, root.to_packed());
  le::put_u128(out, 8, checksum);
  le::put_u64(out, 24, length);
}

TreeRoot TreeRoot::from_bytes(std::span<const std::uint8_t, kSerializedSize> in) {
  return TreeRoot{PageId::from_packed(le::u64(in, 0)), le::u128(in, 8), le::u64(in, 24)};
}

}  // namespace zelk
