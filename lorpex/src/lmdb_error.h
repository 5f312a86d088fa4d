#pragma once

#include <cstdint>
#include <string>

#include "lorpex/src/decode_error.h"

namespace lorpex {

// An error of the LMDB layer: an operating-system error number, one of LMDB's own result codes,
// a stored record that failed to decode, or a refused environment open. Owns all its data.
class LmdbError {
 public:
  enum class Kind { Io, Code, Decoding, EnvironmentAlreadyOpen, MapSizeNotPageMultiple };

  // Codes in LMDB's own range become Code; every other non-zero code is an errno value (Io).
  static LmdbError from_code(int rc);
  static LmdbError decoding(DecodeError error);
  static LmdbError environment_already_open();
  static LmdbError map_size_not_page_multiple(std::uint64_t map_size, std::uint64_t page_size);

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  std::string text() const;

  friend bool operator==(const LmdbError&, const LmdbError&) = default;

 private:
  LmdbError(Kind kind, int code) : kind_(kind), code_(code) {}

  Kind kind_ = Kind::Code;
  int code_ = 0;
  std::string detail_;
  std::uint64_t map_size_ = 0;
  std::uint64_t page_size_ = 0;
};

// "<message> (os error <n>)", the form in which operating-system errors are shown.
std::string os_error_text(int errno_value);

}  // namespace lorpex
