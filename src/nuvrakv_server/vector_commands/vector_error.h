#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "lorpex/src/lorpex.h"
#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv {

// The error of the vector commands; a command replies "ERR " followed by its
// text.
class VectorError {
 public:
  struct DimensionMismatch {
    std::size_t expected;  // the index's dimensions
    std::size_t got;       // the length that was given
  };
  // A vector the index refuses to take in (non-finite, or all zeros under
  // cosine); its text has no prefix of its own.
  struct InvalidVector {
    lorpex::VectorFault fault;
  };
  struct ItemNotFound {
    std::uint32_t item;
  };
  struct IndexExists {
    std::string name;
  };
  struct InvalidMetric {
    std::string word;  // as the client sent it
  };
  // An LMDB step of the command itself: the environment, its transaction.
  struct Database {
    lorpex::LmdbError error;
  };
  // A failure the index code reports, its LMDB failures included.
  struct Index {
    lorpex::IndexError error;
  };
  // Making or removing an index directory.
  struct Io {
    int code;  // errno
  };
  using Variant =
      std::variant<DimensionMismatch, InvalidVector, ItemNotFound, IndexExists, InvalidMetric, Database, Index, Io>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VectorError(T&& value) : value_(std::forward<T>(value)) {}
  // The failure of an index operation, sorted as the replies tell them apart.
  VectorError(const lorpex::OperationError& error);

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string text() const;

 private:
  Variant value_;
};

// "ERR " followed by the error's text.
protocol::RespValue vector_error_reply(const VectorError& error);

// The reply `make` builds from an index operation's value, or the error reply.
template <class T, class F>
protocol::RespValue vector_reply(const lorpex::IndexResult<T>& result, F make) {
  if (!result) return vector_error_reply(VectorError(result.error()));
  if constexpr (std::is_void_v<T>) {
    return make();
  } else {
    return make(*result);
  }
}

}  // namespace nuvrakv
