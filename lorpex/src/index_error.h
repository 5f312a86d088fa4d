#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lorpex/src/decode_error.h"
#include "lorpex/src/lmdb_error.h"

namespace lorpex {

// Why a vector may not enter an index: a component that is NaN or infinite would poison every
// distance to it, and an all-zero vector has no direction for the cosine distance.
enum class VectorFault : std::uint8_t { NonFinite, AllZeroCosine };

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
  // An index needs at least one dimension, and its metadata stores the count in 32 bits.
  struct UnsupportedDimensions {
    std::uint64_t dimensions;
  };
  struct InvalidVector {
    VectorFault fault;
  };

  using Variant = std::variant<Lmdb, Io, InvalidVecDimension, UnmatchingDistance, MissingMetadata,
                               NeedBuild, BuildCancelled, MissingKey, UnsupportedDimensions,
                               InvalidVector>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  IndexError(T&& value) : value_(std::forward<T>(value)) {}
  IndexError(LmdbError error) : value_(Lmdb{std::move(error)}) {}
  // A stored record that failed to decode.
  IndexError(DecodeError error) : value_(Lmdb{LmdbError::decoding(std::move(error))}) {}

  static IndexError decoding(DecodeError error) { return IndexError(std::move(error)); }

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // The text shown to clients after "lorpex error: " (an InvalidVector's text is shown after
  // "ERR " alone: vector_fault_text).
  std::string text() const;
  // The debug form logged by the reader's prefetch warning.
  std::string debug() const;

 private:
  Variant value_;
};

// "invalid vector: components must be finite numbers", "invalid vector: a cosine vector must not
// be all zeros".
std::string_view vector_fault_text(VectorFault fault);

}  // namespace lorpex
