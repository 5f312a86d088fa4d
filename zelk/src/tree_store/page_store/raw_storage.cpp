/*
 * Default bodies for storage calls that a backend may override, built on read_at and write_at
 * alone, at the price of an extra copy per read and a separate write per part.
 */
#include "zelk/src/tree_store/page_store/raw_storage.h"

#include <algorithm>

namespace zelk {

IoResult<void> RawStorage::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto bytes = read_at(offset, out.size());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != out.size()) return std::unexpected(IoError::unexpected_eof());
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

IoResult<void> RawStorage::read_into_zeroed(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return read_into(offset, out);
}

IoResult<void> RawStorage::write_gathered(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  for (const auto part : parts) {
    auto written = write_at(offset, part);
    // The first failure ends the loop, so later parts are not tried.
    if (!written) return written;
    offset += part.size();
  }
  return {};
}

}  // namespace zelk
