/*
 * Turns LMDB return codes and this layer's own refusals into LmdbError values and renders them as
 * text. The kind set at construction decides which other fields carry meaning, and text() reads
 * only those fields for that kind.
 */
#include "lorpex/src/lmdb_error.h"

#include <lmdb.h>

#include <system_error>

namespace lorpex {
namespace {

// LMDB's own result codes run from MDB_KEYEXIST up to MDB_PROBLEM (newer versions).
constexpr int kFirstLmdbCode = MDB_KEYEXIST;
constexpr int kLastLmdbCode = -30779;

}  // namespace

std::string os_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) +
         ")";
}

LmdbError LmdbError::from_code(int rc) {
  // Both ends of the range count as LMDB's own: MDB_KEYEXIST gives Code, while ENOENT (2) lies
  // above the range and gives Io.
  bool own = rc >= kFirstLmdbCode && rc <= kLastLmdbCode;
  return LmdbError(own ? Kind::Code : Kind::Io, rc);
}

LmdbError LmdbError::decoding(DecodeError error) {
  LmdbError e(Kind::Decoding, 0);
  e.detail_ = std::move(error.text);
  return e;
}

LmdbError LmdbError::environment_already_open() { return LmdbError(Kind::EnvironmentAlreadyOpen, 0); }

LmdbError LmdbError::map_size_not_page_multiple(std::uint64_t map_size, std::uint64_t page_size) {
  LmdbError e(Kind::MapSizeNotPageMultiple, 0);
  e.map_size_ = map_size;
  e.page_size_ = page_size;
  return e;
}

std::string LmdbError::text() const {
  switch (kind_) {
    case Kind::Io:
      return os_error_text(code_);
    case Kind::Code:
      return mdb_strerror(code_);
    case Kind::Decoding:
      return "error while decoding: " + detail_;
    case Kind::EnvironmentAlreadyOpen:
      return "environment already open in this program; close it to be able to open it again with "
             "different options";
    case Kind::MapSizeNotPageMultiple:
      return "map size (" + std::to_string(map_size_) +
             ") must be a multiple of the system page size (" + std::to_string(page_size_) + ")";
  }
  // Each enumerator returns inside the switch, so this serves only a kind_ outside the enum and
  // keeps the function from ending without a value.
  return {};
}

}  // namespace lorpex
