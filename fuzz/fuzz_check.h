#pragma once

// Shared by the fuzz targets: a broken invariant ends the run like a crash,
// so libFuzzer keeps the input that broke it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/fatal.h"

namespace fuzz {

inline void check(bool holds, std::string_view what) {
  if (!holds) common::fatal_error(what);
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace fuzz
