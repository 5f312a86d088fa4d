#include "zelk/src/tree_store/page_store/base.h"

#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

void panic(std::string_view message) {
  common::fatal_error("zelk: " + std::string(message));
}

std::uint64_t PageId::to_packed() const {
  return (std::uint64_t{index} & 0xFFFFF) | ((std::uint64_t{region} & 0xFFFFF) << 20) | (std::uint64_t{order} << 59);
}

PageId PageId::from_packed(std::uint64_t packed) {
  PageId id;
  id.order = static_cast<std::uint8_t>(packed >> 59);
  id.region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
  id.index = static_cast<std::uint32_t>(packed & (0xFFFFFu >> id.order));
  return id;
}

PageId::Extent PageId::file_offset(std::uint32_t page_size, std::uint32_t region_header_pages,
                                   std::uint32_t region_max_data_pages) const {
  const std::uint64_t p = page_size;
  const std::uint64_t region_bytes = (std::uint64_t{region_header_pages} + region_max_data_pages) * p;
  const std::uint64_t length = p << order;
  return {p + region * region_bytes + region_header_pages * p + index * length, length};
}

std::string PageId::text() const {
  return "r" + std::to_string(region) + "." + std::to_string(index) + "/" + std::to_string(unsigned{order});
}

void TreeRoot::to_bytes(std::span<std::uint8_t, kSerializedSize> out) const {
  le::put_u64(out, 0, root.to_packed());
  le::put_u128(out, 8, checksum);
  le::put_u64(out, 24, length);
}

TreeRoot TreeRoot::from_bytes(std::span<const std::uint8_t, kSerializedSize> in) {
  return TreeRoot{PageId::from_packed(le::u64(in, 0)), le::u128(in, 8), le::u64(in, 24)};
}

}  // namespace zelk
