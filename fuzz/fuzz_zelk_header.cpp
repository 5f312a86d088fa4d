// The file header and its commit slots as read from the first bytes of a
// database file: bytes 0..319 are the header, the 8 bytes after it (when
// present) the length of the file it claims to start.
// Checks: a decoded header encodes to bytes that decode to the same header;
// a header that passes validate gives a layout that lies inside the file,
// with the region tracker page inside it too.

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "zelk/src/database_core.h"
#include "zelk/src/database_file_image.h"
#include "zelk/src/tree_store/page_store/header.h"

namespace {

void check_layout(const zelk::DatabaseHeader& header, std::uint64_t file_len) {
  const zelk::DatabaseLayout layout = header.layout();
  fuzz::check(layout.len() <= file_len, "a validated layout is longer than the file");
  const std::uint32_t regions = layout.num_regions();
  for (std::uint32_t r : {0u, regions / 2, regions - 1}) {
    const auto region = layout.region_layout(r);
    fuzz::check(layout.region_base_address(r) + region.len() <= file_len, "a region lies past the file");
  }
  const auto tracker = header.region_tracker.file_offset(header.page_size, header.region_header_pages,
                                                         header.region_max_data_pages);
  fuzz::check(tracker.offset + tracker.length <= file_len, "the region tracker page lies past the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)zelk::is_unfinished_create(bytes, size);
  if (size >= zelk::DatabaseHeader::kSize) {
    (void)zelk::CommitSlot::from_bytes(bytes.subspan<64, zelk::CommitSlot::kSize>());
  }
  auto header = zelk::DatabaseHeader::from_bytes(bytes);
  if (!header) return 0;

  const auto encoded = header->to_bytes(!header->repair_info.invalid_magic_number);
  auto again = zelk::DatabaseHeader::from_bytes(encoded);
  fuzz::check(again.has_value(), "an encoded header does not decode");
  fuzz::check(again->to_bytes(!again->repair_info.invalid_magic_number) == encoded, "a header changes on a second trip");
  fuzz::check(!again->repair_info.primary_corrupted && !again->repair_info.secondary_corrupted,
              "an encoded header has a slot of a wrong checksum");

  std::uint64_t file_len = size;
  if (size >= zelk::DatabaseHeader::kSize + 8) {
    file_len = 0;
    for (int i = 7; i >= 0; --i) file_len = file_len << 8 | data[zelk::DatabaseHeader::kSize + i];
  }
  if (header->validate(file_len, zelk::kPageSize)) check_layout(*header, file_len);
  (void)header->choose_repair_slot(header->repair_info.primary_corrupted, header->repair_info.secondary_corrupted);
  return 0;
}
