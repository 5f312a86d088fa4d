#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <expected>
#include <vector>

#include "lorpex/src/bytes.h"
#include "lorpex/src/decode_error.h"

namespace lorpex {

// A compressed set of 32-bit item ids.
using Bitmap = Roaring;

// The stored form is the published Roaring portable serialisation. We always write it without run
// containers (cookie 12346):
//
//   | bytes        | field                                                  |
//   |--------------|--------------------------------------------------------|
//   | 0-3          | cookie 12346, u32 LE                                   |
//   | 4-7          | container count n, u32 LE                              |
//   | 8 + 4i       | container i: key (high 16 bits) u16 LE, cardinality-1 u16 LE |
//   | 8 + 4n + 4i  | container i: offset of its data from byte 0, u32 LE    |
//   | ...          | data: sorted u16 LE values (cardinality <= 4096), or    |
//   |              |       1024 u64 LE words of a bitmap container          |
//
// The reader also accepts cookie 12347 (low 16 bits; high 16 bits = n-1), which adds a run-flag
// byte per 8 containers before the descriptions, has offsets only when n >= 4, and stores a run
// container as a u16 LE run count then (start, length-1) u16 LE pairs.
std::size_t portable_size(const Bitmap& bitmap);
void append_portable(ByteBuffer& out, const Bitmap& bitmap);

// Validates and reads a portable bitmap at the start of `bytes` (trailing bytes are ignored):
// a known cookie, at most 65536 containers, ascending container keys, sorted array containers,
// bitmap containers whose population matches their cardinality, run containers of one or more
// sorted runs inside 16 bits.
std::expected<Bitmap, DecodeError> read_portable(Bytes bytes);

// The same reading into a list of ascending ids (replacing `out`'s content), refusing bitmaps of
// more than `max_ids` ids.
std::expected<void, DecodeError> read_portable_ids(Bytes bytes, std::vector<std::uint32_t>& out,
                                                   std::size_t max_ids);

std::vector<std::uint32_t> bitmap_ids(const Bitmap& bitmap);

}  // namespace lorpex
