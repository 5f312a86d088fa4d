// The metadata and version records of an index. Checks: a decoded record
// encodes to a record that decodes to the same fields (the stored bytes may
// differ: the bitmap reader ignores container offsets and takes run
// containers).

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "lorpex/src/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lorpex::Bytes bytes(data, size);
  if (auto version = lorpex::decode_index_version(bytes)) {
    const auto encoded = lorpex::encode_index_version(*version);
    fuzz::check(std::equal(encoded.begin(), encoded.end(), data), "a version encodes to other bytes");
  }
  auto metadata = lorpex::decode_index_metadata(bytes);
  if (!metadata) return 0;
  fuzz::check(!lorpex::check_utf8(lorpex::Bytes(reinterpret_cast<const std::uint8_t*>(metadata->distance.data()),
                                                metadata->distance.size())),
              "a distance name that is not UTF-8");
  const std::vector<std::uint32_t> entry_points = metadata->entry_points();
  const lorpex::ByteBuffer encoded = lorpex::encode_index_metadata(
      {metadata->distance, metadata->dimensions, metadata->items, entry_points, metadata->max_level});
  auto again = lorpex::decode_index_metadata(encoded);
  fuzz::check(again.has_value(), "an encoded record does not decode");
  fuzz::check(again->distance == metadata->distance && again->dimensions == metadata->dimensions &&
                  again->items == metadata->items && again->entry_points() == entry_points &&
                  again->max_level == metadata->max_level,
              "a record changes on a round trip");
  return 0;
}
