/*
 * Encodes and decodes an index's metadata and version records, and reads and writes them in LMDB.
 * Both getters take the same path: get_record builds the key and fetches the bytes, an absent
 * record becomes an empty optional, and a decoder yields a struct or a DecodeError that is wrapped
 * as an LmdbError. The setters encode key and value and pass both to put. The records carry no
 * field tags, so encoder and decoder must agree on field order, widths and byte order.
 */
#include "lorpex/src/metadata.h"

#include <algorithm>
#include <string>

#include "common/try.h"
#include "lorpex/src/key.h"

namespace lorpex {
namespace {

// The decoders share this text for their length checks, so it does not tell which field was cut
// short.
DecodeError short_record() { return {"failed to fill whole buffer"}; }

// Gives 0 for a byte that cannot start a multi-byte sequence: a continuation byte, 0xC0 and 0xC1,
// which could only begin overlong forms, and 0xF5 upwards, which would pass U+10FFFF. ASCII also
// gives 0, so check_utf8 deals with it before calling.
std::size_t utf8_width(std::uint8_t first) {
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The valid range of the second byte of a 3- or 4-byte sequence, by its first byte.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  // The raised lower bounds after 0xE0 and 0xF0 reject overlong forms, the cap after 0xED keeps
  // out surrogates, and the cap after 0xF4 stays within U+10FFFF.
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

DecodeError invalid_utf8(std::size_t length, std::size_t at) {
  return {"invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(at)};
}

std::expected<std::optional<Bytes>, LmdbError> get_record(const Transaction& txn, Database db,
                                                          const NodeKey& key) {
  EncodedKey k = encode_node_key(key);
  return get(txn, db, k);
}

}  // namespace

std::optional<DecodeError> check_utf8(Bytes bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = utf8_width(first);
    if (width == 0) return invalid_utf8(1, i);
    for (std::size_t k = 1; k < width; ++k) {
      // Bytes are tested in order, so a bad byte wins over a truncated end: E2 41 at the end is
      // invalid, while E2 82 at the end is incomplete.
      if (i + k >= bytes.size()) {
        return DecodeError{"incomplete utf-8 byte sequence from index " + std::to_string(i)};
      }
      bool ok = k == 1 ? second_byte_ok(first, bytes[i + k]) : is_continuation(bytes[i + k]);
      // Here k is the number of bytes accepted before the bad one, so E2 82 41 reports 2 bytes,
      // counted from the sequence's first byte.
      if (!ok) return invalid_utf8(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> IndexMetadata::entry_points() const {
  std::vector<std::uint32_t> out(entry_point_bytes.size() / 4);
  // The entry points begin wherever the name and bitmap end, so they may be unaligned and must not
  // be read through a uint32_t pointer.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_u32_le(entry_point_bytes.data() + 4 * i);
  return out;
}

ByteBuffer encode_index_metadata(const IndexMetadataRecord& record) {
  ByteBuffer out(record.distance.begin(), record.distance.end());
  // The decoder ends the name at the first zero byte, so the name itself must not contain one.
  out.push_back(0);
  append_u32_be(out, record.dimensions);
  // The decoder cuts out the bitmap by this number, so it must equal what append_portable writes
  // next, or the fields after it would be read from the wrong offset.
  append_u32_be(out, static_cast<std::uint32_t>(portable_size(record.items)));
  append_portable(out, record.items);
  for (std::uint32_t id : record.entry_points) append_u32_le(out, id);
  out.push_back(record.max_level);
  return out;
}

std::expected<IndexMetadata, DecodeError> decode_index_metadata(Bytes bytes) {
  auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (nul == bytes.end()) return std::unexpected(DecodeError{"data provided does not contain a nul"});
  Bytes name = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  if (auto bad = check_utf8(name)) return std::unexpected(*bad);
  Bytes rest = bytes.subspan(name.size() + 1);
  if (rest.size() < 8) return std::unexpected(short_record());
  IndexMetadata m;
  m.distance = {reinterpret_cast<const char*>(name.data()), name.size()};
  m.dimensions = load_u32_be(rest.data());
  std::size_t bitmap_length = load_u32_be(rest.data() + 4);
  rest = rest.subspan(8);
  if (rest.size() < bitmap_length) return std::unexpected(short_record());
  // The bitmap reader gets exactly the stated slice, so a damaged bitmap cannot run on into the
  // entry points.
  ASSIGN_OR_RETURN(m.items, read_portable(rest.first(bitmap_length)));
  rest = rest.subspan(bitmap_length);
  // One byte must remain for max_level, and whatever precedes it is entry points: 5 bytes left
  // mean one entry point and the level, 1 byte left means none.
  if (rest.empty()) return std::unexpected(short_record());
  m.entry_point_bytes = rest.first(rest.size() - 1);
  m.max_level = rest.back();
  return m;
}

ByteBuffer encode_index_version(const Version& version) {
  ByteBuffer out;
  append_u32_be(out, version.major);
  append_u32_be(out, version.minor);
  append_u32_be(out, version.patch);
  return out;
}

std::expected<Version, DecodeError> decode_index_version(Bytes bytes) {
  // Only a minimum length is required; bytes after the twelfth are ignored.
  if (bytes.size() < 12) return std::unexpected(short_record());
  return Version{load_u32_be(bytes.data()), load_u32_be(bytes.data() + 4), load_u32_be(bytes.data() + 8)};
}

// The result still points into LMDB's map, so it must not be used after the transaction ends or
// after a later write in the same transaction.
std::expected<std::optional<IndexMetadata>, LmdbError> get_index_metadata(const Transaction& txn,
                                                                         Database db,
                                                                         std::uint16_t index) {
  ASSIGN_OR_RETURN(auto value, get_record(txn, db, NodeKey::metadata(index)));
  if (!value) return std::optional<IndexMetadata>{};
  auto decoded = decode_index_metadata(*value);
  if (!decoded) return std::unexpected(LmdbError::decoding(std::move(decoded).error()));
  return std::optional<IndexMetadata>{std::move(*decoded)};
}

std::expected<void, LmdbError> put_index_metadata(WriteTxn& txn, Database db, std::uint16_t index,
                                                  const IndexMetadataRecord& record) {
  EncodedKey k = encode_node_key(NodeKey::metadata(index));
  return put(txn, db, k, encode_index_metadata(record));
}

std::expected<std::optional<Version>, LmdbError> get_index_version(const Transaction& txn,
                                                                  Database db, std::uint16_t index) {
  ASSIGN_OR_RETURN(auto value, get_record(txn, db, NodeKey::version(index)));
  if (!value) return std::optional<Version>{};
  auto decoded = decode_index_version(*value);
  if (!decoded) return std::unexpected(LmdbError::decoding(std::move(decoded).error()));
  return std::optional<Version>{*decoded};
}

std::expected<void, LmdbError> put_index_version(WriteTxn& txn, Database db, std::uint16_t index,
                                                 const Version& version) {
  EncodedKey k = encode_node_key(NodeKey::version(index));
  return put(txn, db, k, encode_index_version(version));
}

}  // namespace lorpex
