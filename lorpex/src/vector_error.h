/*
 * Gathers the failures of the vector commands into one value: a variant of small structs, each
 * carrying the data its message needs.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb_error.h"

namespace lorpex {

// The error of the vector commands; a command replies "ERR " followed by its text.
class VectorError {
 public:
  struct DimensionMismatch {
    std::size_t expected;
    std::size_t got;
  };
  struct ItemNotFound {
    std::uint32_t item;
  };
  struct IndexExists {
    std::string name;
  };
  struct InvalidMetric {
    std::string word;
  };
  struct Database {
    LmdbError error;
  };
  struct Index {
    IndexError error;
  };
  struct Io {
    int code;
  };
  using Variant = std::variant<DimensionMismatch, ItemNotFound, IndexExists, InvalidMetric, Database,
                               Index, Io>;

  // Implicit, so that a function can return one of the structs where a VectorError is expected.
  // The constraint drops types the variant cannot be built from.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VectorError(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  // T has to be exactly one of the variant's alternatives, or the call does not compile.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string text() const;

 private:
  Variant value_;
};

}  // namespace lorpex
