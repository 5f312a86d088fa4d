#pragma once

// The removal step shared by the engine's flat tables (open addressing,
// linear probing, a power-of-two number of slots).

#include <cstddef>

namespace zelk {

// Backward-shift deletion: each later slot of the probe run that may live in
// the hole moves into it, so every key stays reachable from its home slot
// and no tombstone is left. Returns the slot that ends up empty, for the
// caller to clear. `home(j)` is the home slot of the key in slot j;
// `move(to, from)` moves slot `from` into slot `to`.
template <class IsEmpty, class Home, class Move>
std::size_t shift_back_into(std::size_t hole, std::size_t mask, const IsEmpty& is_empty, const Home& home,
                            const Move& move) {
  for (std::size_t j = (hole + 1) & mask; !is_empty(j); j = (j + 1) & mask) {
    const std::size_t h = home(j);
    // Slot j stays when its home lies cyclically in (hole, j].
    const bool stays = hole < j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    move(hole, j);
    hole = j;
  }
  return hole;
}

}  // namespace zelk
