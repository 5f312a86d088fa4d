#pragma once

// The stored key and value types of the engine's trees: their stored type
// names, fixed widths, byte forms and key orders. The B-tree is written once
// and reads everything type-specific from a TreeTypes value.

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"

namespace zelk {

using Bytes = std::span<const std::uint8_t>;

// The order of two stored keys of one key type.
using KeyOrder = std::strong_ordering (*)(Bytes a, Bytes b);

// What the B-tree needs to know of a tree's key and value types. An absent
// width is a variable-width side, which carries end offsets in its pages.
struct TreeTypes {
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  KeyOrder compare = nullptr;
  // The user-data tables refuse pairs beyond the size limits before an insert.
  bool limit_sizes = false;
};

// Text keys: bytewise over the common prefix, then the shorter first. Bytes
// compare unsigned; no UTF-8 check is needed for a total order.
std::strong_ordering compare_str_keys(Bytes a, Bytes b);
// The same order, inline for the searches inside a page.
inline std::strong_ordering compare_str_keys_inline(Bytes a, Bytes b) {
  const std::size_t common = std::min(a.size(), b.size());
  // The first eight bytes, read big-endian, order like memcmp and settle
  // most comparisons without a library call.
  if (common >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return std::byteswap(x) < std::byteswap(y) ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}
// Unsigned little-endian u64 keys (SavepointId).
std::strong_ordering compare_u64_keys(Bytes a, Bytes b);
// The unit key: every two keys are equal.
std::strong_ordering compare_unit_keys(Bytes a, Bytes b);
// TransactionIdWithPagination and FreedTreeKey: transaction id, then pagination.
std::strong_ordering compare_txn_pagination_keys(Bytes a, Bytes b);
// AllocatorStateKey: tag, then region number for tag 0. Unknown tags (a
// damaged file) order by their value, after the known ones; decoding refuses them.
std::strong_ordering compare_allocator_state_keys(Bytes a, Bytes b);

// The stored bytes of a text key or value as text, or a corruption error
// when they are not valid UTF-8.
StorageResult<std::string_view> str_from_stored_bytes(Bytes bytes);
bool valid_utf8(Bytes bytes);
// Every byte below 0x80: text that is valid UTF-8 in any of its slices.
bool all_ascii(Bytes bytes);
inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The trees of the engine, by their key and value types.
inline constexpr TreeTypes kTextTableTypes{std::nullopt, std::nullopt, compare_str_keys, true};
inline constexpr TreeTypes kCatalogTypes{std::nullopt, std::nullopt, compare_str_keys, false};
inline constexpr TreeTypes kSavepointTableTypes{8, std::nullopt, compare_u64_keys, false};
inline constexpr TreeTypes kNextSavepointTypes{0, 8, compare_unit_keys, false};
inline constexpr TreeTypes kPageListTableTypes{16, std::nullopt, compare_txn_pagination_keys, false};
inline constexpr TreeTypes kAllocatorStateTypes{5, std::nullopt, compare_allocator_state_keys, false};

// The name of a stored type as the catalog keeps it. Stored form: one byte
// classification + 1, then the name bytes (the enclosing record gives the length).
struct StoredTypeName {
  std::string name;
  std::uint8_t classification = 0;

  std::vector<std::uint8_t> to_bytes() const;
  // An empty record, a classification byte other than 1 or 2 or a name that
  // is not UTF-8 is a corruption error.
  static StorageResult<StoredTypeName> from_bytes(Bytes bytes);
  friend bool operator==(const StoredTypeName&, const StoredTypeName&) = default;
};

StoredTypeName str_type_name();                 // "&str"
StoredTypeName bytes_type_name();               // "&[u8]"
StoredTypeName unit_type_name();                // "()"
StoredTypeName savepoint_id_type_name();        // "zelk::SavepointId"
StoredTypeName serialized_savepoint_type_name();  // "zelk::SerializedSavepoint"
StoredTypeName txn_pagination_type_name();      // "zelk::TransactionIdWithPagination"
StoredTypeName page_list_type_name();           // "zelk::PageList"
StoredTypeName allocator_state_key_type_name(); // "zelk::AllocatorStateKey"

// Key of the page-list tables and of the legacy freed tree. Stored form:
// u64 LE transaction id, then u64 LE pagination number.
struct TransactionIdWithPagination {
  TransactionId transaction_id = 0;
  std::uint64_t pagination_id = 0;

  static constexpr std::size_t kWidth = 16;
  std::array<std::uint8_t, kWidth> to_bytes() const;
  static TransactionIdWithPagination from_bytes(std::span<const std::uint8_t, kWidth> bytes);
  friend auto operator<=>(const TransactionIdWithPagination&, const TransactionIdWithPagination&) = default;
};
using FreedTreeKey = TransactionIdWithPagination;

// Key of the allocator_state table. Stored form: byte 0 the tag; bytes 1..5
// the region number (u32 LE) for tag 0, zero for the other tags.
struct AllocatorStateKey {
  enum class Tag : std::uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };
  Tag tag = Tag::Region;
  std::uint32_t region = 0;

  static constexpr std::size_t kWidth = 5;
  std::array<std::uint8_t, kWidth> to_bytes() const;
  // A wrong length or an unknown tag is a corruption error.
  static StorageResult<AllocatorStateKey> from_bytes(Bytes bytes);
  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// Value of the page-list tables ("zelk::PageList"). Stored form: u16 LE
// count n, then n packed PageIds (u64 LE each): 2 + 8n bytes.
struct PageList {
  std::vector<PageId> pages;

  static constexpr std::size_t stored_length(std::size_t count) { return 2 + 8 * count; }
  std::vector<std::uint8_t> to_bytes() const;
  // Writes the list into `out`, which must hold stored_length(pages.size()) bytes.
  void write_to(std::span<std::uint8_t> out) const;
  // A count that does not fit the bytes is a corruption error.
  static StorageResult<PageList> from_bytes(Bytes bytes);
};

// SavepointId values and keys: u64 LE.
std::array<std::uint8_t, 8> u64_to_bytes(std::uint64_t value);
StorageResult<std::uint64_t> u64_from_bytes(Bytes bytes);

}  // namespace zelk
