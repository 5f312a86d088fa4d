#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lorpex/src/decode_error.h"
#include "lorpex/src/lmdb_error.h"

namespace lorpex {

// The one error type of the vector index. Owns its payload (or points to static text only), so
// it may outlive the transaction and move between threads.
class IndexError {
 public:
  struct Lmdb {
    LmdbError error;
  };
  struct Io {
    int code;
  };
  struct InvalidVecDimension {
    std::uint64_t expected;
    std::uint64_t received;
  };
  struct UnmatchingDistance {
    std::string expected;
    std::string_view received;  // a distance's static name
  };
  struct MissingMetadata {
    std::uint16_t index;
  };
  struct NeedBuild {
    std::uint16_t index;
  };
  struct BuildCancelled {};
  struct MissingKey {
    std::uint16_t index;
    std::string_view mode;  // static text: "Item" or "Links"
    std::uint32_t item;
    std::uint8_t layer;
  };
  // The metadata stores dimensions in 32 bits; a build refuses larger counts.
  struct DimensionsTooLarge {
    std::uint64_t dimensions;
  };

  using Variant = std::variant<Lmdb, Io, InvalidVecDimension, UnmatchingDistance, MissingMetadata,
                               NeedBuild, BuildCancelled, MissingKey, DimensionsTooLarge>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  IndexError(T&& value) : value_(std::forward<T>(value)) {}
  IndexError(LmdbError error) : value_(Lmdb{std::move(error)}) {}

  // A stored record that failed to decode.
  static IndexError decoding(DecodeError error) { return LmdbError::decoding(std::move(error)); }

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // The text shown to clients after "lorpex error: ".
  std::string text() const;
  // The debug form logged by the reader's prefetch warning.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace lorpex
