#pragma once

#include <string>
#include <utility>

namespace lorpex {

// The failure of a decoder of stored keys, nodes, bitmaps or metadata. Callers that met it while
// reading LMDB report it as an LMDB-layer decoding failure ("error while decoding: " + text).
struct DecodeError {
  std::string text;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace lorpex
