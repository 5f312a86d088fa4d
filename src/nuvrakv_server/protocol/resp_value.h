#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvrakv::protocol {

class RespValue;

// The variants of one RESP value, in wire order. Each owns its payload.
struct SimpleString {
  std::string text;
  bool operator==(const SimpleString&) const = default;
};
// `text` begins with its own code word ("ERR ", "NOAUTH ", "NOGROUP ",
// "BUSYGROUP ", "NOPROTO ", ...).
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
struct Integer {
  std::int64_t value;
  bool operator==(const Integer&) const = default;
};
// A bulk whose payload is valid UTF-8; absent is the null bulk.
struct BulkString {
  std::optional<std::string> text;
  bool operator==(const BulkString&) const = default;
};
// A bulk whose payload is not valid UTF-8; encodes like `BulkString`.
struct BulkBytes {
  std::optional<std::vector<std::uint8_t>> bytes;
  bool operator==(const BulkBytes&) const = default;
};
// Absent is the null array.
struct Array {
  std::optional<std::vector<RespValue>> elements;
  bool operator==(const Array&) const;
};

// One RESP value, for requests and replies alike.
class RespValue {
 public:
  using Variant = std::variant<SimpleString, Error, Integer, BulkString, BulkBytes, Array>;

  RespValue() : value_(BulkString{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  RespValue(T&& v) : value_(std::forward<T>(v)) {}

  static RespValue simple(std::string text) { return SimpleString{std::move(text)}; }
  static RespValue error(std::string text) { return Error{std::move(text)}; }
  static RespValue integer(std::int64_t v) { return Integer{v}; }
  static RespValue bulk(std::string text) { return BulkString{std::move(text)}; }
  static RespValue null_bulk() { return BulkString{}; }
  static RespValue array(std::vector<RespValue> elements) { return Array{std::move(elements)}; }
  static RespValue null_array() { return Array{}; }

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value_); }

  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }

  bool operator==(const RespValue&) const = default;

 private:
  Variant value_;
};

inline bool Array::operator==(const Array& other) const { return elements == other.elements; }

// The reply builders every handler uses.
inline RespValue ok_reply() { return SimpleString{"OK"}; }
inline RespValue bulk_reply(std::string_view text) { return BulkString{std::string(text)}; }
inline RespValue error_reply(std::string_view text) { return Error{std::string(text)}; }
RespValue bulk_array_reply(const std::vector<std::string>& texts);

}  // namespace nuvrakv::protocol
