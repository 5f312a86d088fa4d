#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lorpex/src/bitmap.h"
#include "lorpex/src/bytes.h"
#include "lorpex/src/decode_error.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// The index metadata record, stored under (index, Metadata, 0, 0):
//
//   | field          | width      | encoding                                        |
//   |----------------|------------|-------------------------------------------------|
//   | distance       | variable   | UTF-8 name, then one byte 0                     |
//   | dimensions     | 4          | u32 big-endian                                  |
//   | bitmap length  | 4          | u32 big-endian, byte count of `items`           |
//   | items          | length     | portable Roaring bitmap, no run containers      |
//   | entry points   | 4 each     | u32 LITTLE-endian each, count implied by length |
//   | max_level      | 1          | u8, always the last byte                        |
//
// A decoded record borrows `distance` and the entry point bytes from LMDB's memory map.
struct IndexMetadata {
  std::string_view distance;
  std::uint32_t dimensions = 0;
  Bitmap items;
  Bytes entry_point_bytes;
  std::uint8_t max_level = 0;

  // The entry points in stored order; 1 to 3 bytes left over are ignored.
  std::vector<std::uint32_t> entry_points() const;
};

// What a build writes; borrows everything from the caller.
struct IndexMetadataRecord {
  std::string_view distance;
  std::uint32_t dimensions = 0;
  const Bitmap& items;
  std::span<const std::uint32_t> entry_points;
  std::uint8_t max_level = 0;
};

// The version record, stored under (index, Metadata, 1, 0) as three u32 big-endian numbers.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr Version kCurrentVersion{0, 1, 2};

ByteBuffer encode_index_metadata(const IndexMetadataRecord& record);
std::expected<IndexMetadata, DecodeError> decode_index_metadata(Bytes bytes);
ByteBuffer encode_index_version(const Version& version);
std::expected<Version, DecodeError> decode_index_version(Bytes bytes);

// Absent records are none; decoding failures are LMDB-layer decoding errors.
std::expected<std::optional<IndexMetadata>, LmdbError> get_index_metadata(const Transaction& txn,
                                                                         Database db,
                                                                         std::uint16_t index);
std::expected<void, LmdbError> put_index_metadata(WriteTxn& txn, Database db, std::uint16_t index,
                                                  const IndexMetadataRecord& record);
std::expected<std::optional<Version>, LmdbError> get_index_version(const Transaction& txn,
                                                                  Database db, std::uint16_t index);
std::expected<void, LmdbError> put_index_version(WriteTxn& txn, Database db, std::uint16_t index,
                                                 const Version& version);

// The standard UTF-8 check with its error texts ("invalid utf-8 sequence of {n} bytes from index
// {i}", "incomplete utf-8 byte sequence from index {i}").
std::optional<DecodeError> check_utf8(Bytes bytes);

}  // namespace lorpex
