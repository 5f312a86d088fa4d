#pragma once

// The parts of a database file that are read and written before a page
// store exists: the first image of a new file, the header at offset 0, and
// the format-2 allocator state in the region headers.

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/cached_file.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/page_store/region.h"

namespace zelk {

// Writes the header image at offset 0 into the write buffer.
StorageResult<void> write_header_image(CachedPageFile& file, const DatabaseHeader& header, bool with_magic);

// Creates the first image of a new file: header without the magic and the
// region headers, flushed; then the header with the magic, flushed. A crash
// in between leaves the first 9 bytes zero and the header of an empty file,
// which the next open creates anew.
StorageResult<void> create_database_image(CachedPageFile& file);

// Whether the first bytes of a file (its header's worth, or all of a shorter
// file) say that an interrupted create left it: shorter than the magic and
// all zero or a prefix of the magic; or the magic's bytes zero and a header
// that is all zero or the create's own (both slots empty at transaction 0).
// Any other file without the magic holds something else and is not touched.
bool is_unfinished_create(std::span<const std::uint8_t> first_bytes, std::uint64_t file_len);

// The format-2 allocator state stored by the last clean close, for a header
// that passed DatabaseHeader::validate. A region header or tracker page that
// does not decode, or a state that does not fit the layout, is a corruption
// error.
StorageResult<Allocators> read_region_headers(const DatabaseHeader& header, CachedPageFile& file);

}  // namespace zelk
