/*
 * Defines the stored forms of keys, values and type names, and the orders in which trees compare
 * keys. Integers are stored little-endian, so the comparison functions load them as numbers and do
 * not compare bytes. Parsers of stored data return a corruption error on malformed input, while
 * the fixed-width comparisons panic on a key of the wrong size. Text read from storage goes
 * through str_from_stored_bytes and so through valid_utf8, type names included.
 */
#include "zelk/src/tree_store/types.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

std::uint64_t load_u64(Bytes b, std::size_t at) { return le::load<std::uint64_t>(b.data() + at); }

// Keys handed to a fixed-width order come from pages of that width or from
// callers, who pass the stored form; anything else is a caller's bug.
void require_width(Bytes key, std::size_t width) {
  // A comparison returns an ordering and has no way to report an error, so a wrong width stops the
  // program before load_u64 could read past the key.
  if (key.size() != width) panic("key of the wrong width for its key type");
}

}  // namespace

bool all_ascii(Bytes b) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::size_t n = b.size();
  std::size_t i = 0;
  // Whole words folded together, so that the loop runs without branching
  // on the bytes and the compiler can widen it.
  std::uint64_t any = 0;
  // Since i stays at or below n, n - i cannot wrap, and a full word is left whenever the test
  // passes.
  for (; n - i >= 8; i += 8) any |= le::load<std::uint64_t>(b.data() + i);
  // Up to seven last bytes land in the low byte of the fold, whose top bit the mask also covers.
  for (; i < n; ++i) any |= b[i];
  return (any & kHighBits) == 0;
}

bool valid_utf8(Bytes b) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::size_t n = b.size();
  std::size_t i = 0;
  // Leading ASCII, the common case, 32 bytes per step.
  for (; n - i >= 32; i += 32) {
    const std::uint8_t* p = b.data() + i;
    const std::uint64_t any = le::load<std::uint64_t>(p) | le::load<std::uint64_t>(p + 8) |
                              le::load<std::uint64_t>(p + 16) | le::load<std::uint64_t>(p + 24);
    // i still points to the start of this block, so the loop below goes over its 32 bytes again
    // and finds the exact place.
    if (any & kHighBits) break;
  }
  while (i < n) {
    // Runs of ASCII, the common case, are checked eight bytes at a time.
    if (n - i >= 8 && (le::load<std::uint64_t>(b.data() + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    // Decodes one character. The lead byte gives the length and the first bits, and each following
    // byte adds six: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) or a lead of F8 and above cannot start a character.
      return false;
    }
    // A character cut off by the end of the input is refused before its missing bytes are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the length and holds the smallest value that needs it. C0 80 decodes to
    // 0, below the 0x80 for two bytes, and is refused; ED A0 80 decodes to the surrogate 0xD800
    // and is refused too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

StoredTypeName internal_name(std::string name) { return StoredTypeName{std::move(name), 0}; }

}  // namespace

std::strong_ordering compare_str_keys(Bytes a, Bytes b) { return compare_str_keys_inline(a, b); }

std::strong_ordering compare_u64_keys(Bytes a, Bytes b) {
  require_width(a, 8);
  require_width(b, 8);
  // Compared as numbers, 1 comes before 256. Their stored bytes start 01 00 and 00 01, so a
  // byte-by-byte order would put them the other way round.
  return load_u64(a, 0) <=> load_u64(b, 0);
}

// All unit keys are equal, so a tree in this order can hold at most one entry.
std::strong_ordering compare_unit_keys(Bytes, Bytes) { return std::strong_ordering::equal; }

std::strong_ordering compare_txn_pagination_keys(Bytes a, Bytes b) {
  require_width(a, 16);
  require_width(b, 16);
  // The transaction id decides first, so the entries of one transaction lie together in the tree,
  // in pagination order.
  if (auto c = load_u64(a, 0) <=> load_u64(b, 0); c != 0) return c;
  return load_u64(a, 8) <=> load_u64(b, 8);
}

std::strong_ordering compare_allocator_state_keys(Bytes a, Bytes b) {
  require_width(a, 5);
  require_width(b, 5);
  if (auto c = a[0] <=> b[0]; c != 0) return c;
  // The last four bytes count for tag 0 alone. Two keys that share another tag are equal whatever
  // those bytes hold.
  if (a[0] != 0) return std::strong_ordering::equal;
  return le::load<std::uint32_t>(a.data() + 1) <=> le::load<std::uint32_t>(b.data() + 1);
}

StorageResult<std::string_view> str_from_stored_bytes(Bytes bytes) {
  if (!valid_utf8(bytes)) return std::unexpected(StorageFailure::corrupted("stored text is not valid UTF-8"));
  // The result is a view into the given bytes, so they must outlive it.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> StoredTypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(name.size() + 1);
  // Stored one higher than in memory: classification 0 is written as 1. from_bytes accepts 1 and 2
  // and subtracts the 1 again.
  out.push_back(static_cast<std::uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

StorageResult<StoredTypeName> StoredTypeName::from_bytes(Bytes bytes) {
  if (bytes.empty() || (bytes[0] != 1 && bytes[0] != 2)) {
    return std::unexpected(StorageFailure::corrupted("malformed stored type name"));
  }
  ASSIGN_OR_RETURN(std::string_view name, str_from_stored_bytes(bytes.subspan(1)));
  return StoredTypeName{std::string(name), static_cast<std::uint8_t>(bytes[0] - 1)};
}

StoredTypeName str_type_name() { return internal_name("&str"); }
StoredTypeName bytes_type_name() { return internal_name("&[u8]"); }
StoredTypeName unit_type_name() { return internal_name("()"); }
StoredTypeName savepoint_id_type_name() { return internal_name("zelk::SavepointId"); }
StoredTypeName serialized_savepoint_type_name() { return internal_name("zelk::SerializedSavepoint"); }
StoredTypeName txn_pagination_type_name() { return internal_name("zelk::TransactionIdWithPagination"); }
StoredTypeName page_list_type_name() { return internal_name("zelk::PageList"); }
StoredTypeName allocator_state_key_type_name() { return internal_name("zelk::AllocatorStateKey"); }

std::array<std::uint8_t, TransactionIdWithPagination::kWidth> TransactionIdWithPagination::to_bytes() const {
  std::array<std::uint8_t, kWidth> out{};
  le::put_u64(out, 0, transaction_id);
  le::put_u64(out, 8, pagination_id);
  return out;
}

TransactionIdWithPagination TransactionIdWithPagination::from_bytes(std::span<const std::uint8_t, kWidth> bytes) {
  return {le::u64(bytes, 0), le::u64(bytes, 8)};
}

std::array<std::uint8_t, AllocatorStateKey::kWidth> AllocatorStateKey::to_bytes() const {
  std::array<std::uint8_t, kWidth> out{};
  out[0] = static_cast<std::uint8_t>(tag);
  // For the other tags the region bytes stay zero, and from_bytes likewise gives them region 0
  // without looking at the bytes.
  if (tag == Tag::Region) le::put_u32(out, 1, region);
  return out;
}

StorageResult<AllocatorStateKey> AllocatorStateKey::from_bytes(Bytes bytes) {
  // The tag is range-checked before the cast below, so an unknown byte does not become a Tag.
  if (bytes.size() != kWidth || bytes[0] > 2) {
    return std::unexpected(StorageFailure::corrupted("malformed allocator state key"));
  }
  const auto tag = static_cast<Tag>(bytes[0]);
  return AllocatorStateKey{tag, tag == Tag::Region ? le::u32(bytes, 1) : 0};
}

std::vector<std::uint8_t> PageList::to_bytes() const {
  std::vector<std::uint8_t> out(stored_length(pages.size()));
  write_to(out);
  return out;
}

void PageList::write_to(std::span<std::uint8_t> out) const {
  // The count has to fit its 16-bit field, as a larger one would be cut by the cast. Page i goes
  // to offset 2 + 8 * i, so two pages sit at 2 and 10 and end at 18.
  ZELK_ASSERT(pages.size() <= 0xFFFF && out.size() >= stored_length(pages.size()));
  le::put_u16(out, 0, static_cast<std::uint16_t>(pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) le::put_u64(out, 2 + 8 * i, pages[i].to_packed());
}

StorageResult<PageList> PageList::from_bytes(Bytes bytes) {
  // The size test must come first, because the count is read from the first two bytes. Bytes
  // beyond the counted pages are accepted and ignored, so a list may sit in a longer buffer.
  if (bytes.size() < 2 || stored_length(le::u16(bytes, 0)) > bytes.size()) {
    return std::unexpected(StorageFailure::corrupted("malformed page list"));
  }
  PageList list;
  const std::size_t count = le::u16(bytes, 0);
  list.pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) list.pages.push_back(PageId::from_packed(le::u64(bytes, 2 + 8 * i)));
  return list;
}

std::array<std::uint8_t, 8> u64_to_bytes(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  le::put_u64(out, 0, value);
  return out;
}

StorageResult<std::uint64_t> u64_from_bytes(Bytes bytes) {
  if (bytes.size() != 8) return std::unexpected(StorageFailure::corrupted("stored u64 of the wrong width"));
  return load_u64(bytes, 0);
}

}  // namespace zelk
