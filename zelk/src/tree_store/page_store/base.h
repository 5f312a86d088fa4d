#pragma once

// Shared vocabulary of the page store: page addresses, tree roots,
// checksums, transaction ids and the broken-invariant check.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

using Checksum = unsigned __int128;
using TransactionId = std::uint64_t;

// Ends the process with `message` on standard error. Only for broken internal
// invariants that no file content can reach.
[[noreturn]] void panic(std::string_view message);

#define ZELK_ASSERT(cond)                                \
  do {                                                   \
    if (!(cond)) ::zelk::panic("assertion failed: " #cond); \
  } while (0)

// `text` is a fixed string literal, the invariant's wording after "assertion failed: ", not its C++ form.
#define ZELK_ASSERT_MSG(cond, text)                      \
  do {                                                   \
    if (!(cond)) ::zelk::panic("assertion failed: " text); \
  } while (0)

// Whether a page read consults the write buffer first.
enum class ReadHint : std::uint8_t { MaybeUncommitted = 0, Committed = 1 };

// Address of one page: `index` counts pages of its own order within the
// region; the page spans page size << order bytes.
struct PageId {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  // Packed form, as stored in files:
  //   bits 0..19  index & 0xFFFFF
  //   bits 20..39 region & 0xFFFFF
  //   bits 40..58 zero
  //   bits 59..63 order
  std::uint64_t to_packed() const {
    return (std::uint64_t{index} & 0xFFFFF) | ((std::uint64_t{region} & 0xFFFFF) << 20) | (std::uint64_t{order} << 59);
  }
  static PageId from_packed(std::uint64_t packed) {
    PageId id;
    id.order = static_cast<std::uint8_t>(packed >> 59);
    id.region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
    id.index = static_cast<std::uint32_t>(packed & (0xFFFFFu >> id.order));
    return id;
  }

  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Byte range of the page in the file.
  Extent file_offset(std::uint32_t page_size, std::uint32_t region_header_pages,
                     std::uint32_t region_max_data_pages) const {
    const std::uint64_t p = page_size;
    const std::uint64_t region_bytes = (std::uint64_t{region_header_pages} + region_max_data_pages) * p;
    const std::uint64_t length = p << order;
    return {p + region * region_bytes + region_header_pages * p + index * length, length};
  }

  std::string text() const;  // r<region>.<index>/<order>

  friend bool operator==(const PageId&, const PageId&) = default;
};

inline constexpr Checksum kPlaceholderChecksum = 999;

// Root record of one B-tree. Stored form, 32 bytes little-endian:
//   0  8  root page, packed PageId
//   8  16 checksum of the root page (low 64 bits first)
//   24 8  number of entries
struct TreeRoot {
  PageId root;
  Checksum checksum = 0;
  std::uint64_t length = 0;

  static constexpr std::size_t kSerializedSize = 32;
  void to_bytes(std::span<std::uint8_t, kSerializedSize> out) const;
  static TreeRoot from_bytes(std::span<const std::uint8_t, kSerializedSize> in);

  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

}  // namespace zelk

template <>
struct std::hash<zelk::PageId> {
  std::size_t operator()(const zelk::PageId& id) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{id.region} << 32) ^ (std::uint64_t{id.order} << 27) ^ id.index);
  }
};
