#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <type_traits>

#include "lorpex/src/distance.h"
#include "lorpex/src/index_error.h"

namespace lorpex {

// Why `vector` may not enter an index of distance D, if it may not: a NaN or infinite component
// turns every distance to it into NaN or infinity, and an all-zero vector has no cosine distance.
template <Distance D>
std::optional<VectorFault> find_vector_fault(std::span<const float> vector) {
  bool all_zero = true;
  for (float x : vector) {
    if (!std::isfinite(x)) return VectorFault::NonFinite;
    all_zero = all_zero && x == 0.0f;
  }
  if (std::is_same_v<D, Cosine> && all_zero) return VectorFault::AllZeroCosine;
  return std::nullopt;
}

}  // namespace lorpex
